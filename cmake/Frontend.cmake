# The interface bundle is a build product like any object file: it is rebuilt from frontend/ when
# any of its sources change, so no build can embed a stale or missing page. The npm packages come
# from scripts/setup (npm ci); without them the build fails and says so.
find_program(NPM_EXECUTABLE npm REQUIRED)
find_program(NODE_EXECUTABLE node REQUIRED)

set(TARVIO_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
set(TARVIO_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
file(GLOB_RECURSE frontend_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/frontend/src/*
  ${CMAKE_SOURCE_DIR}/frontend/public/*)
list(APPEND frontend_inputs
  ${CMAKE_SOURCE_DIR}/frontend/index.html
  ${CMAKE_SOURCE_DIR}/frontend/playback-host.html
  ${CMAKE_SOURCE_DIR}/frontend/package.json
  ${CMAKE_SOURCE_DIR}/frontend/package-lock.json
  ${CMAKE_SOURCE_DIR}/frontend/tsconfig.json
  ${CMAKE_SOURCE_DIR}/frontend/vite.config.ts
  ${CMAKE_SOURCE_DIR}/frontend/vite.playback-host.config.ts)

add_custom_command(
  OUTPUT ${TARVIO_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend -DOUT_DIR=${TARVIO_FRONTEND_DIST}
          -DNPM=${NPM_EXECUTABLE} -DSTAMP=${TARVIO_FRONTEND_STAMP} -P ${CMAKE_SOURCE_DIR}/cmake/FrontendBuild.cmake
  DEPENDS ${frontend_inputs} ${CMAKE_SOURCE_DIR}/cmake/FrontendBuild.cmake
  COMMENT "Building the interface bundle"
  VERBATIM)
add_custom_target(tarvio_frontend DEPENDS ${TARVIO_FRONTEND_STAMP})
