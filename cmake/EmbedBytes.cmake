# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAMESPACE=<a::b> -DNAME=<item> -P EmbedBytes.cmake
# Writes a C++ source holding the file as `const unsigned char NAME[]` (followed by
# one zero byte that the size leaves out), `NAME_size` and `merge_NAME()`.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
string(REPLACE "::" ";" parts "${NAMESPACE}")
set(open "")
set(close "")
foreach(part IN LISTS parts)
  string(APPEND open "namespace ${part} {\n")
  string(PREPEND close "}\n")
endforeach()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstdint>\n${open}"
  "extern const unsigned char ${NAME}[];\nextern const uint64_t ${NAME}_size;\n"
  "const unsigned char* merge_${NAME}();\n"
  "const unsigned char ${NAME}[] = {\n${bytes}0x00};\n"
  "const uint64_t ${NAME}_size = ${size};\n"
  "const unsigned char* merge_${NAME}() { return ${NAME}; }\n${close}")
