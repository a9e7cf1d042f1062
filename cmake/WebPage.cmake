# The page: built by Vite from web/ into <build>/web/dist and refused unless it
# is exactly the six files the program embeds. The target is not in ALL, so C++
# builds need no Node; whatever embeds the page depends on harbrine_web and
# reads HARBRINE_WEB_DIST once HARBRINE_WEB_STAMP exists.
set(HARBRINE_WEB_SOURCE ${CMAKE_SOURCE_DIR}/web)
set(HARBRINE_WEB_DIST ${CMAKE_BINARY_DIR}/web/dist)
set(HARBRINE_WEB_STAMP ${CMAKE_BINARY_DIR}/web/dist.stamp)

find_program(HARBRINE_NPM npm)
find_program(HARBRINE_NODE node)

if(HARBRINE_NPM AND HARBRINE_NODE)
  file(GLOB_RECURSE harbrine_web_inputs CONFIGURE_DEPENDS ${HARBRINE_WEB_SOURCE}/src/*)
  list(APPEND harbrine_web_inputs
    ${HARBRINE_WEB_SOURCE}/index.html ${HARBRINE_WEB_SOURCE}/package-lock.json
    ${HARBRINE_WEB_SOURCE}/vite.config.ts ${HARBRINE_WEB_SOURCE}/scripts/check-dist.mjs)
  add_custom_command(
    OUTPUT ${HARBRINE_WEB_STAMP}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${HARBRINE_WEB_STAMP}
    # Each build tree has its own output folder, so builds of two trees may run
    # at once (Vite otherwise refuses a second build of the same project).
    COMMAND ${HARBRINE_NPM} run --silent build -- --outDir ${HARBRINE_WEB_DIST} --emptyOutDir --logLevel warn --bypass-lock
    COMMAND ${HARBRINE_NODE} scripts/check-dist.mjs ${HARBRINE_WEB_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${HARBRINE_WEB_STAMP}
    DEPENDS ${harbrine_web_inputs}
    WORKING_DIRECTORY ${HARBRINE_WEB_SOURCE}
    COMMENT "Building the page (web/) into ${HARBRINE_WEB_DIST}"
    VERBATIM)
  add_custom_target(harbrine_web DEPENDS ${HARBRINE_WEB_STAMP})
else()
  add_custom_target(harbrine_web
    COMMAND ${CMAKE_COMMAND} -E echo "harbrine_web: node and npm are needed to build the page (scripts/setup)"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
