# Script mode: DIST (a built page folder), WORK (a scratch folder), BROTLI (the
# tool), OUT (the .cpp to write), FUNCTION (its name). Every file of DIST is
# compressed as a raw brotli stream and the lot becomes one read-only table:
#   harbrine::EmbeddedAssetSet FUNCTION();
include(${CMAKE_CURRENT_LIST_DIR}/hex_array.cmake)
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(arrays "")
set(entries "")
set(n 0)
foreach(rel ${files})
  set(compressed ${WORK}/${n}.br)
  execute_process(COMMAND ${BROTLI} --quality=11 --force --output=${compressed} ${DIST}/${rel}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${DIST}/${rel}")
  endif()
  harbrine_hex_array(${compressed} body size)
  string(APPEND arrays "// /${rel}\nconst uint8_t asset_${n}[] = {\n${body}};\n")
  string(APPEND entries "      {\"/${rel}\", {asset_${n}, ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${DIST}; do not edit.\n#include <cstdint>\n\n#include \"shell/assets.h\"\n\nnamespace {\n${arrays}}  // namespace\n\nnamespace harbrine {\nEmbeddedAssetSet ${FUNCTION}() {\n  return EmbeddedAssetSet({\n${entries}  });\n}\n}  // namespace harbrine\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
