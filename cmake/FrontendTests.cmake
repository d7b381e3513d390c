# The interface suites run under ctest like everything else: Vitest for the interface's logic and
# the Playwright end-to-end tests of the real page against the real application.
find_program(NPM_EXECUTABLE npm)
find_program(NODE_EXECUTABLE node)

if(NPM_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  # Vitest's worker pool is as large as what the test declares to ctest; it starts first (the
  # highest COST), beside the first two journeys.
  tarvio_scaled_timeout(vitest_timeout 600)
  add_test(NAME frontend_vitest
    COMMAND ${NPM_EXECUTABLE} run --silent test -- --maxWorkers=${TARVIO_VITEST_PROCESSORS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(frontend_vitest PROPERTIES ENVIRONMENT "NO_COLOR=1;CI=1" TIMEOUT ${vitest_timeout}
    PROCESSORS ${TARVIO_VITEST_PROCESSORS} COST 2000)
endif()

if(NODE_EXECUTABLE)
  file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs)
  # Above the longest journey's own limit, so the journey reports what it was waiting for.
  tarvio_scaled_timeout(journey_timeout 1200)
  # Seconds each journey took on an idle 8-processor machine. Two journeys run at once, so the
  # order they start in decides when the last one ends: the longest go first (COST above every
  # other test's, and ctest prefers a COST to the timings it recorded). With one COST for all,
  # ctest kept the files' order and the longest journey started last.
  set(journey_seconds video_generation=237 dialogs=152 editor=152 editor_dubbing=132 lipsync=130
      series=125 agent=124 export=115 updates=92 playback=81 resources=79 frame=78 account=51
      media=43 bridge=33 agent_proxy=17)
  foreach(e2e ${E2E_TESTS})
    get_filename_component(e2e_name ${e2e} NAME_WE)
    set(seconds 60)
    foreach(entry ${journey_seconds})
      if(entry MATCHES "^${e2e_name}=([0-9]+)$")
        set(seconds ${CMAKE_MATCH_1})
      endif()
    endforeach()
    math(EXPR journey_cost "1000 + ${seconds}")
    add_test(NAME e2e_${e2e_name}
      COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${e2e}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_${e2e_name} PROPERTIES
      ENVIRONMENT "NO_COLOR=1;TARVIO_EXE=$<TARGET_FILE:tarvio-ai>;TARVIO_STANDIN_EXE=$<TARGET_FILE:tarvio-ai-standin>;TARVIO_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts"
      TIMEOUT ${journey_timeout} PROCESSORS ${TARVIO_JOURNEY_PROCESSORS} COST ${journey_cost} LABELS journey)
  endforeach()
endif()
