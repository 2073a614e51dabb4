#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::protobuf_messages {

// Bytes of the varint of a 64-bit value (1 to 10). Inline: the encoders size every field with it.
constexpr std::size_t varint_len(std::uint64_t value) {
  std::size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

}  // namespace tarnwick::protobuf_messages
