# What each test may take, so a run holds on a crowded machine.
#
# Time: every failure bound (ctest's TIMEOUT here, the waits inside the suites) is multiplied by
# TARVIO_TEST_TIME_SCALE (default 1), read from the environment at configure time; scripts/test
# configures and runs ctest in the same environment, so both sides agree. A passing test never
# waits its bound out, so a larger scale costs nothing when all is well.
#
# Processors: tests that start a browser, the application with its stand-ins, or encode video for
# more than a moment declare how many processors they keep busy (ctest's PROCESSORS), so
# `ctest -j$(nproc)` never starts more work than the machine has; the long ones carry a COST so a
# fresh build folder (no timings recorded yet) starts them first instead of last.
set(TARVIO_TEST_TIME_SCALE "$ENV{TARVIO_TEST_TIME_SCALE}")
if(NOT TARVIO_TEST_TIME_SCALE MATCHES "^[0-9]+(\\.[0-9]+)?$")
  set(TARVIO_TEST_TIME_SCALE 1)
endif()
# Hundredths, as CMake's math knows integers only.
string(REGEX MATCH "^[0-9]+" _scale_int "${TARVIO_TEST_TIME_SCALE}")
set(_scale_frac "00")
if(TARVIO_TEST_TIME_SCALE MATCHES "\\.([0-9])([0-9]?)")
  set(_scale_frac "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  string(LENGTH "${_scale_frac}" _len)
  if(_len EQUAL 1)
    set(_scale_frac "${_scale_frac}0")
  endif()
endif()
math(EXPR TARVIO_TEST_TIME_SCALE_PCT "${_scale_int} * 100 + 1${_scale_frac} - 100")
if(TARVIO_TEST_TIME_SCALE_PCT LESS 100)
  set(TARVIO_TEST_TIME_SCALE_PCT 100)
endif()

# out = seconds × the time scale
function(tarvio_scaled_timeout out seconds)
  math(EXPR v "(${seconds} * ${TARVIO_TEST_TIME_SCALE_PCT} + 99) / 100")
  set(${out} ${v} PARENT_SCOPE)
endfunction()

# Processors a test of each kind keeps busy. A journey runs the application, the stand-ins, FFmpeg
# and a Chromium with its renderer and GPU processes: measured over whole journeys on an idle
# machine their process trees keep 1.7 to 2.4 processors busy on average (Chromium nearly all of
# it), with bursts above; four at once on 8 processors made journeys miss their steps, so each
# declares 3. Three at once (2 each) shortened the normal suite alone, but not scripts/test's: the
# sanitizer builds beside it already take what the journeys leave, and the journeys ran about a
# sixth slower. Vitest gets the two processors two journeys leave, so it runs beside them from the
# start: with four it found no room until every journey had started and ran alone at the end.
# A heavy native test encodes video or drives a browser or a renderer of its own.
set(TARVIO_JOURNEY_PROCESSORS 3)
set(TARVIO_VITEST_PROCESSORS 2)
set(TARVIO_HEAVY_TEST_PROCESSORS 2)

# Test code is compiled for compile speed: at -O2 with full debug information a test file takes
# more than twice as long as at -O1 with line tables, which is all a failing test's backtrace
# needs. The code under test keeps the build type's flags.
set(TARVIO_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-O1> $<$<CONFIG:RelWithDebInfo,Release>:-g1>)
