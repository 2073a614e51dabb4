#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::qmk_crypto {

// Strict RFC 4648 base64 with the standard alphabet: padding required, no white space, unused bits
// of the last character zero. OpenSSL's decoder skips white space and tolerates missing padding,
// which would accept texts the core never produces.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

}  // namespace tarnwick::qmk_crypto
