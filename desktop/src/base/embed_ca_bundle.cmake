# Writes the PEM bundle INPUT (checked by check_ca_bundle.cmake) into the C++ source OUTPUT as
# `tolmar_ca_bundle` / `tolmar_ca_bundle_size`.
#   cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P embed_ca_bundle.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${INPUT} at build time.\n#include <cstddef>\n"
    "extern const unsigned char tolmar_ca_bundle[];\nextern const std::size_t tolmar_ca_bundle_size;\n"
    "const unsigned char tolmar_ca_bundle[] = {\n${bytes}0x00};\n"
    "const std::size_t tolmar_ca_bundle_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
