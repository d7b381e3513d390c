# The interface suites run under ctest like everything else: Vitest for the interface's logic and
# the Playwright end-to-end tests of the real page against the real application.
find_program(NPM_EXECUTABLE npm)
find_program(NODE_EXECUTABLE node)

if(NPM_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  # Vitest's worker pool is as large as what the test declares to ctest.
  tarvio_scaled_timeout(vitest_timeout 600)
  add_test(NAME frontend_vitest
    COMMAND ${NPM_EXECUTABLE} run --silent test -- --maxWorkers=${TARVIO_VITEST_PROCESSORS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(frontend_vitest PROPERTIES ENVIRONMENT "NO_COLOR=1;CI=1" TIMEOUT ${vitest_timeout}
    PROCESSORS ${TARVIO_VITEST_PROCESSORS} COST 900)
endif()

if(NODE_EXECUTABLE)
  file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs)
  # Above the longest journey's own limit, so the journey reports what it was waiting for.
  tarvio_scaled_timeout(journey_timeout 1200)
  foreach(e2e ${E2E_TESTS})
    get_filename_component(e2e_name ${e2e} NAME_WE)
    add_test(NAME e2e_${e2e_name}
      COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${e2e}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_${e2e_name} PROPERTIES
      ENVIRONMENT "NO_COLOR=1;TARVIO_EXE=$<TARGET_FILE:tarvio-ai>;TARVIO_STANDIN_EXE=$<TARGET_FILE:tarvio-ai-standin>;TARVIO_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts"
      TIMEOUT ${journey_timeout} PROCESSORS ${TARVIO_JOURNEY_PROCESSORS} COST 1000 LABELS journey)
  endforeach()
endif()
