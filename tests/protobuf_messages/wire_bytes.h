/*
 * Builds protobuf wire bytes by hand for tests, with fields assembled from varints and joined
 * pieces, and renders buffers as readable hex.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::protobuf_messages::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes varint(std::uint64_t value) {
  Bytes out;
  while (value >= 0x80) {
    // The cast keeps the low eight bits and 0x80 marks that more follow: 300 becomes ac 02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  // Zero skips the loop and still yields one byte, 00.
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// Concatenates byte pieces, so that a test can spell a buffer the way the wire layout reads.
inline Bytes cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// A length-delimited field: key, length, body.
inline Bytes delimited(std::uint32_t number, const Bytes& body) {
  // Widening before the shift keeps the top bits of a large field number.
  return cat({varint((std::uint64_t{number} << 3) | 2), varint(body.size()), body});
}

inline Bytes varint_field(std::uint32_t number, std::uint64_t value) {
  // Wire type 0 leaves the low three key bits clear: field 1 with 150 gives 08 96 01.
  return cat({varint(std::uint64_t{number} << 3), varint(value)});
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace tarnwick::protobuf_messages::testing
