# Embeds whole folders into the executable with the assembler's .incbin, so large interface bundles
# cost nothing at compile time. Each file is reachable by "<prefix>/<relative path>".
#
# The listing is made at build time (cmake/EmbedGen.cmake), after whatever produces the folders,
# so files added to a folder are picked up without reconfiguring. The generated assembly carries a
# digest of every embedded file, so changed contents recompile it even when the listing is the same.
function(tarvio_embed)
  cmake_parse_arguments(E "" "OUTPUT_DIR;SOURCES_VAR" "DIRS;DEPENDS" ${ARGN})
  file(MAKE_DIRECTORY ${E_OUTPUT_DIR})
  set(inputs "")
  foreach(spec ${E_DIRS})
    string(FIND "${spec}" "=" eq)
    math(EXPR rest "${eq} + 1")
    string(SUBSTRING "${spec}" ${rest} -1 dir)
    # Folders the build itself produces are covered by DEPENDS; listing their files here would
    # break the build when a later run of the producer drops one.
    string(FIND "${dir}" "${CMAKE_BINARY_DIR}" in_build)
    if(EXISTS ${dir} AND NOT in_build EQUAL 0)
      file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
      list(APPEND inputs ${files})
    endif()
  endforeach()
  string(REPLACE ";" "|" dirs_arg "${E_DIRS}")
  add_custom_command(
    OUTPUT ${E_OUTPUT_DIR}/embedded_data.S ${E_OUTPUT_DIR}/embedded_table.cpp
    COMMAND ${CMAKE_COMMAND} "-DDIRS=${dirs_arg}" -DOUTPUT_DIR=${E_OUTPUT_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${inputs} ${E_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    COMMENT "Listing embedded files"
    VERBATIM)
  set(${E_SOURCES_VAR} ${E_OUTPUT_DIR}/embedded_data.S ${E_OUTPUT_DIR}/embedded_table.cpp PARENT_SCOPE)
endfunction()
