# harbrine_hex_array(<file> <body-var> <size-var>): the file's bytes as the
# body of a C array ("0x12,0x34,…", sixteen a line) and their count.
function(harbrine_hex_array file body_var size_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
  set(${body_var} "${body}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()
