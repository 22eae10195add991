# cmake -DIN=<text file> -DOUT=<.cpp> -DNAME=<function> -P embed_text.cmake
# Writes a C++ source whose function quirn::NAME() returns the file's text.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Made from ${IN} at build time.\n#include <string_view>\n\nnamespace quirn {\nnamespace {\nconst char text[] = {\n    ${bytes}'\\0'};\n}  // namespace\n\nstd::string_view ${NAME}() { return {text, sizeof text - 1}; }\n\n}  // namespace quirn\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
