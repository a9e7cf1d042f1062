# Script mode: IN, OUT, SYMBOL.
include(${CMAKE_CURRENT_LIST_DIR}/hex_array.cmake)
harbrine_hex_array(${IN} body size)
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\nextern const unsigned char ${SYMBOL}[] = {\n${body}0x00};\nextern const std::size_t ${SYMBOL}_size = ${size};\n")
