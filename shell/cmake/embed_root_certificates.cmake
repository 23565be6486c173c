# cmake -DINPUT=<PEM bundle> -DOUTPUT=<.cpp> -P embed_root_certificates.cmake
# Writes a C++ source that defines the bundle's bytes as shell::http::detail::kRootCertificatesPem.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty: reinstall the Debian package ca-certificates")
endif()
# 32 bytes a line, each as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by shell/cmake/embed_root_certificates.cmake. Do not edit.
#include <cstddef>

namespace shell::http::detail {
extern const unsigned char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;
const unsigned char kRootCertificatesPem[] = {
${bytes}
};
const std::size_t kRootCertificatesPemSize = sizeof(kRootCertificatesPem);
}  // namespace shell::http::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
