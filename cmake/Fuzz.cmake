# Fuzz targets: every tests/fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput and becomes the
# program <name>_fuzz (see tests/fuzz/README.md).
#
# In a fuzz build (-DTARVIO_FUZZ=ON with clang, as scripts/fuzz configures it) the whole tree is
# instrumented for libFuzzer and checked by AddressSanitizer and UndefinedBehaviorSanitizer, and
# each program is a libFuzzer fuzzer. In every other build each program replays its seed corpus
# (tests/fuzz/corpus/<name>/) through a small driver of ours and runs under ctest, so every build
# compiles the targets and checks that no input kept in a corpus fails again.
file(GLOB TARVIO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
add_custom_target(tarvio_fuzz_targets)
foreach(fuzz_src ${TARVIO_FUZZ_SOURCES})
  get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus_name ${fuzz_name})
  if(TARVIO_FUZZ)
    add_executable(${fuzz_name} ${fuzz_src})
    target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${fuzz_name} ${fuzz_src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_compile_options(${fuzz_name} PRIVATE ${TARVIO_TEST_COMPILE_OPTIONS})
    add_test(NAME fuzz_replay_${corpus_name}
      COMMAND ${fuzz_name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${corpus_name})
    tarvio_scaled_timeout(fuzz_timeout 300)
    set_tests_properties(fuzz_replay_${corpus_name} PROPERTIES TIMEOUT ${fuzz_timeout} LABELS fuzz)
  endif()
  set_target_properties(${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${fuzz_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${fuzz_name} PRIVATE tarvio_app)
  add_dependencies(tarvio_fuzz_targets ${fuzz_name})
endforeach()
