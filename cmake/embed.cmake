# Writes the bytes of INPUT into a C++ source as an array named SYMBOL (in namespace quorvel).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.part" "#include <cstddef>\nnamespace quorvel {\nextern const unsigned char ${SYMBOL}[] = {${bytes}};\nextern const std::size_t ${SYMBOL}Size = ${size};\n}\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
