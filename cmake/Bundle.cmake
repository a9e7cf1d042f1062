# The install folder: `cmake --build <dir> --target bundle` lays out
# <dir>/bundle/harbrine/ with harbrine, harbrine-mcp and bundle.json (the
# updater replaces only a folder holding our bundle.json), and packs it as
# <dir>/bundle/harbrine-linux-<arch>.tar.gz, the form an update ships in
# (one top folder, only files and folders). bundle.json is the identity of
# manifest/bundle.json with the release's "version" (manifest/harbrine.json's)
# and "platform" (the release manifest's package key): a downloaded package
# must name the version it was announced as and this platform.
if(NOT TARGET harbrine OR NOT TARGET harbrine-mcp)
  return()
endif()
set(HARBRINE_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
file(MAKE_DIRECTORY ${HARBRINE_BUNDLE_DIR})
set(HARBRINE_BUNDLE_FOLDER ${HARBRINE_BUNDLE_DIR}/harbrine)
set(HARBRINE_BUNDLE_ARCHIVE ${HARBRINE_BUNDLE_DIR}/harbrine-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/manifest/harbrine.json ${PROJECT_SOURCE_DIR}/manifest/bundle.json)
file(READ ${PROJECT_SOURCE_DIR}/manifest/harbrine.json harbrine_app_manifest)
string(JSON harbrine_release_version GET "${harbrine_app_manifest}" version)
file(READ ${PROJECT_SOURCE_DIR}/manifest/bundle.json harbrine_bundle_json)
string(JSON harbrine_bundle_json SET "${harbrine_bundle_json}" version "\"${harbrine_release_version}\"")
string(JSON harbrine_bundle_json SET "${harbrine_bundle_json}" platform
       "\"linux-${CMAKE_SYSTEM_PROCESSOR}\"")
set(HARBRINE_BUNDLE_JSON ${HARBRINE_BUNDLE_DIR}/bundle.json.generated)
file(GENERATE OUTPUT ${HARBRINE_BUNDLE_JSON} CONTENT "${harbrine_bundle_json}\n")
add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HARBRINE_BUNDLE_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HARBRINE_BUNDLE_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:harbrine> $<TARGET_FILE:harbrine-mcp>
          ${HARBRINE_BUNDLE_FOLDER}/
  COMMAND ${CMAKE_COMMAND} -E copy ${HARBRINE_BUNDLE_JSON} ${HARBRINE_BUNDLE_FOLDER}/bundle.json
  COMMAND ${CMAKE_COMMAND} -E tar czf ${HARBRINE_BUNDLE_ARCHIVE} --format=pax harbrine
  WORKING_DIRECTORY ${HARBRINE_BUNDLE_DIR}
  DEPENDS harbrine harbrine-mcp ${HARBRINE_BUNDLE_JSON}
  COMMENT "Laying out the install folder in ${HARBRINE_BUNDLE_FOLDER}"
  VERBATIM)
