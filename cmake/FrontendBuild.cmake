# Runs the interface's production build into OUT_DIR; called by the build, never by hand.
if(NOT EXISTS ${FRONTEND_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR "The interface's npm packages are missing: run scripts/setup (npm ci in frontend/) first.")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TARVIO_FRONTEND_OUT=${OUT_DIR} ${NPM} run --silent build
  WORKING_DIRECTORY ${FRONTEND_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The interface build failed (exit ${rc}).")
endif()
if(NOT EXISTS ${OUT_DIR}/index.html)
  message(FATAL_ERROR "The interface build left no ${OUT_DIR}/index.html.")
endif()
file(TOUCH ${STAMP})
