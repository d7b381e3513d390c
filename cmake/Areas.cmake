# An area is one folder under src/ built as one static library. Its headers are reachable as
# "<area>/<file>.h" only through an include root of its own (a folder holding one link to the
# area), handed on to the targets that link the area. A lower area that includes a higher one's
# header therefore fails to compile instead of growing a hidden cycle.
function(tarvio_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  endif()
  add_library(tarvio_${name} STATIC ${sources})
  target_include_directories(tarvio_${name} PUBLIC ${root})
  target_link_libraries(tarvio_${name} PUBLIC ${A_DEPS})
endfunction()
