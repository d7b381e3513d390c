# Run by ctest (see SuiteTests.cmake): lists the tests of a GoogleTest executable and writes into
# tests_file one ctest test per suite, and one per test that takes long on its own. times_file is
# ctest's record of another build's timings (CTestCostData.txt), or empty. Properties follow as
# name/value pairs.
function(tarvio_write_suite_tests exe target filter timeout times_file tests_file)
  execute_process(COMMAND "${exe}" --gtest_list_tests "--gtest_filter=${filter}"
    TIMEOUT ${timeout} OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${exe} failed (${rc}):\n${listing}${errors}")
  endif()
  set(props "")
  foreach(item IN LISTS ARGN)
    string(APPEND props " [==[${item}]==]")
  endforeach()

  # "name runs seconds" per line, then "---" and the names of the tests that failed last.
  set(have_times FALSE)
  if(times_file AND EXISTS "${times_file}")
    file(STRINGS "${times_file}" records)
    foreach(record IN LISTS records)
      if(record STREQUAL "---")
        break()
      endif()
      if(record MATCHES "^([^ ]+) [0-9]+ ([0-9.]+)$")
        set("seconds_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
        set(have_times TRUE)
      endif()
    endforeach()
  endif()

  # "Suite." on a line of its own, then its tests indented, each maybe followed by "  # GetParam()".
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(tests_${suite} "")
    elseif(suite AND line MATCHES "^  ([^ #]+)")
      list(APPEND tests_${suite} "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()

  # A test that took 5 s or more in the other build keeps a process of its own: starting one costs
  # it little, and a suite of such tests in one process would end the run last. COST (seconds in
  # the other build, or the number of tests) starts the longest first in a fresh build folder.
  set(out "")
  foreach(suite IN LISTS suites)
    set(grouped "")
    set(cost 0)
    foreach(test IN LISTS tests_${suite})
      set(seconds 1)
      if(have_times AND DEFINED "seconds_${test}")
        set(seconds "${seconds_${test}}")
      endif()
      string(REGEX REPLACE "\\..*" "" whole "${seconds}")
      if(have_times AND whole GREATER_EQUAL 5)
        string(APPEND out "add_test([==[${test}]==] [==[${exe}]==] [==[--gtest_filter=${test}]==])\n"
          "set_tests_properties([==[${test}]==] PROPERTIES COST ${whole}${props})\n")
      else()
        list(APPEND grouped "${test}")
        math(EXPR cost "${cost} + ${whole} + 1")
      endif()
    endforeach()
    if(grouped)
      list(JOIN grouped ":" names)
      set(name "${suite}.* (${target})")
      string(APPEND out "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${names}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost}${props})\n")
    endif()
  endforeach()
  file(WRITE "${tests_file}" "${out}")
endfunction()
