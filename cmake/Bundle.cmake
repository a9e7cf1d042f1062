# The install folder: `cmake --build <dir> --target bundle` lays out
# <dir>/bundle/harbrine/ with harbrine, harbrine-mcp and bundle.json (the
# updater replaces only a folder holding our bundle.json), and packs it as
# <dir>/bundle/harbrine-linux-<arch>.tar.gz, the form an update ships in
# (one top folder, only files and folders).
if(NOT TARGET harbrine OR NOT TARGET harbrine-mcp)
  return()
endif()
set(HARBRINE_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
file(MAKE_DIRECTORY ${HARBRINE_BUNDLE_DIR})
set(HARBRINE_BUNDLE_FOLDER ${HARBRINE_BUNDLE_DIR}/harbrine)
set(HARBRINE_BUNDLE_ARCHIVE ${HARBRINE_BUNDLE_DIR}/harbrine-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HARBRINE_BUNDLE_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HARBRINE_BUNDLE_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:harbrine> $<TARGET_FILE:harbrine-mcp>
          ${PROJECT_SOURCE_DIR}/manifest/bundle.json ${HARBRINE_BUNDLE_FOLDER}/
  COMMAND ${CMAKE_COMMAND} -E tar czf ${HARBRINE_BUNDLE_ARCHIVE} --format=pax harbrine
  WORKING_DIRECTORY ${HARBRINE_BUNDLE_DIR}
  DEPENDS harbrine harbrine-mcp ${PROJECT_SOURCE_DIR}/manifest/bundle.json
  COMMENT "Laying out the install folder in ${HARBRINE_BUNDLE_FOLDER}"
  VERBATIM)
