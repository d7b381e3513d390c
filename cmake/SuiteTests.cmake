# One test process per GoogleTest suite instead of per test, for the sanitizer builds.
#
# Under AddressSanitizer a test process costs more to start and to end (the instrumented globals
# registered, LeakSanitizer's scan at exit) than most tests take to run: about a processor-second,
# which over a thousand tests was a sixth of the sanitizer run. With TARVIO_TEST_PROCESS=suite the
# tests of a suite share a process, and ctest lists one test per suite, named "Suite.* (target)"
# (a suite's name may recur in two executables); a test that takes long on its own (per
# TARVIO_TEST_TIMES) and the heavy tests picked by name keep a process each, under their own names.
# The normal build keeps one process per test, which isolates tests best and names each failure.
#
# TARVIO_TESTS_LEFT_OUT is a GoogleTest filter (A.b:C.*) of tests not registered at all, for tests
# a build cannot run: with suites sharing a process, ctest's own selection cannot pick single tests.
set(TARVIO_TEST_PROCESS "test" CACHE STRING "test: one process per test; suite: one per GoogleTest suite")
set(TARVIO_TESTS_LEFT_OUT "" CACHE STRING "GoogleTest filter of the tests to leave out")
# ctest's timings of another build of the same tests (its Testing/Temporary/CTestCostData.txt):
# with them, a test that takes long on its own keeps its own process, and the longest start first.
set(TARVIO_TEST_TIMES "" CACHE FILEPATH "CTestCostData.txt of another build, or empty")
set(_tarvio_suite_tests_script "${CMAKE_CURRENT_LIST_DIR}/SuiteTestsDiscover.cmake")

# Registers the tests of target as gtest_discover_tests would: FILTER (a GoogleTest filter) picks
# them, PROPERTIES are set on each. They are listed from the executable when ctest first reads the
# folder after the executable changed.
function(tarvio_discover_tests target)
  cmake_parse_arguments(D "" "FILTER;DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  set(filter "${D_FILTER}")
  if(TARVIO_TESTS_LEFT_OUT)
    if(filter MATCHES "-")
      set(filter "${filter}:${TARVIO_TESTS_LEFT_OUT}")
    else()
      set(filter "${filter}-${TARVIO_TESTS_LEFT_OUT}")
    endif()
  endif()
  # The heavy tests picked by name (a positive filter) keep a process each: they are few, long,
  # and run side by side better than one after the other.
  if(NOT TARVIO_TEST_PROCESS STREQUAL "suite" OR NOT ("${D_FILTER}" STREQUAL "" OR "${D_FILTER}" MATCHES "^-"))
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${D_DISCOVERY_TIMEOUT}
      TEST_FILTER "${filter}" PROPERTIES ${D_PROPERTIES})
    return()
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  # Bracket arguments keep the values as they are; the generator expressions in the properties
  # (executable paths) are resolved when the include file is generated.
  set(props "")
  foreach(item IN LISTS D_PROPERTIES)
    string(APPEND props " [==[${item}]==]")
  endforeach()
  string(CONCAT content
    "set(_exe [==[$<TARGET_FILE:${target}>]==])\n"
    "set(_tests [==[${base}_tests.cmake]==])\n"
    "if(EXISTS \"\${_exe}\")\n"
    "  if(NOT EXISTS \"\${_tests}\" OR NOT \"\${_tests}\" IS_NEWER_THAN \"\${_exe}\"\n"
    "     OR NOT \"\${_tests}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include([==[${_tarvio_suite_tests_script}]==])\n"
    "    tarvio_write_suite_tests(\"\${_exe}\" [==[${target}]==] [==[${filter}]==] ${D_DISCOVERY_TIMEOUT}\n"
    "      [==[${TARVIO_TEST_TIMES}]==] \"\${_tests}\"${props})\n"
    "  endif()\n"
    "  include(\"\${_tests}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
