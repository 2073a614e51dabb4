#include "qmk_crypto/base64.h"

#include <array>

namespace tarnwick::qmk_crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  // '=' is not in the alphabet, so it stays kInvalid and is refused wherever it does not count as
  // padding.
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

std::string invalid_byte(std::size_t offset, char c) {
  return "Invalid byte " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("Invalid input length " + std::to_string(text.size()) + ".");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t pos = 0; pos < text.size(); pos += 4) {
    const bool last = pos + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[pos + 3] == '=') padding = text[pos + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[pos + i];
      if (i >= 4 - padding) {
        group <<= 6;
        continue;
      }
      const std::uint8_t v = kTable[static_cast<unsigned char>(c)];
      if (v == kInvalid) return std::unexpected(invalid_byte(pos + i, c));
      group = (group << 6) | v;
    }
    // Non-canonical encodings leave set bits behind the last byte; refuse them.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      const std::size_t at = pos + 3 - padding;
      return std::unexpected(invalid_byte(at, text[at]) + " (trailing bits)");
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t g = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += kAlphabet[(g >> 6) & 63];
    out += kAlphabet[g & 63];
  }
  if (size - i == 1) {
    const std::uint32_t g = data[i] << 16;
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t g = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += kAlphabet[(g >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tarnwick::qmk_crypto
