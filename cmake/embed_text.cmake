# cmake -DIN=<text file> [-DPREFIX=<text file>] -DOUT=<.cpp> -DNAME=<function> -P embed_text.cmake
# Writes a C++ source whose function quirn::NAME() returns the file's text, after the
# text of PREFIX when given.
file(READ "${IN}" hex HEX)
set(from "${IN}")
if(DEFINED PREFIX)
  file(READ "${PREFIX}" prefix_hex HEX)
  string(PREPEND hex "${prefix_hex}")
  set(from "${PREFIX} and ${IN}")
endif()
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Made from ${from} at build time.\n#include <string_view>\n\nnamespace quirn {\nnamespace {\nconst char text[] = {\n    ${bytes}'\\0'};\n}  // namespace\n\nstd::string_view ${NAME}() { return {text, sizeof text - 1}; }\n\n}  // namespace quirn\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
