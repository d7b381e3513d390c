# The interface suites run under ctest like everything else: Vitest for the interface's logic and
# the Playwright end-to-end tests of the real page against the real application.
find_program(NPM_EXECUTABLE npm)
find_program(NODE_EXECUTABLE node)

if(NPM_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  add_test(NAME frontend_vitest
    COMMAND ${NPM_EXECUTABLE} run --silent test
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(frontend_vitest PROPERTIES ENVIRONMENT "NO_COLOR=1;CI=1" TIMEOUT 300)
endif()

if(NODE_EXECUTABLE)
  file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs)
  foreach(e2e ${E2E_TESTS})
    get_filename_component(e2e_name ${e2e} NAME_WE)
    add_test(NAME e2e_${e2e_name}
      COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${e2e}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_${e2e_name} PROPERTIES
      ENVIRONMENT "NO_COLOR=1;TARVIO_EXE=$<TARGET_FILE:tarvio-ai>;TARVIO_STANDIN_EXE=$<TARGET_FILE:tarvio-ai-standin>;TARVIO_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts"
      TIMEOUT 300)
  endforeach()
endif()
