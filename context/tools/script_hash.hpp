// The content-security-policy hash of a script, "'sha256-" + Base64(SHA-256(script)) + "'", made
// with libcrypto. Used by the build-time pack tool and by the tests that check its output.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace context::script_hash {

inline std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) || size != digest.size())
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

// Standard Base64 with padding.
inline std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');  // EVP_EncodeBlock writes a closing NUL
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// 53 characters for every script.
inline std::string of(std::string_view script) {
  const auto digest = sha256(script);
  return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

}  // namespace context::script_hash
