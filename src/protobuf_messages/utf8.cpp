#include "protobuf_messages/utf8.h"

#include <cstdint>
#include <cstring>

namespace protobuf_messages {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

template <class Word>
Word load(const unsigned char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// True when no byte has its high bit set. Settings keys and values are short and nearly always
// ASCII: overlapping loads cover any length without a byte loop.
bool is_ascii(const unsigned char* p, std::size_t size) {
  if (size >= 8) {
    std::uint64_t seen = load<std::uint64_t>(p + size - 8);
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16)
      seen |= load<std::uint64_t>(p + i) | load<std::uint64_t>(p + i + 8);
    if (i + 8 <= size) seen |= load<std::uint64_t>(p + i);
    return (seen & kHighBits) == 0;
  }
  if (size >= 4) {
    return ((load<std::uint32_t>(p) | load<std::uint32_t>(p + size - 4)) & 0x80808080U) == 0;
  }
  if (size == 0) return true;
  return ((p[0] | p[size / 2] | p[size - 1]) & 0x80) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  if (is_ascii(p, text.size())) return true;
  while (p < end) {
    // Most texts are ASCII: step over sixteen, then eight plain bytes at a time.
    if (end - p >= 16) {
      std::uint64_t first;
      std::uint64_t second;
      std::memcpy(&first, p, sizeof first);
      std::memcpy(&second, p + 8, sizeof second);
      if (((first | second) & kHighBits) == 0) {
        p += 16;
        continue;
      }
    }
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, sizeof chunk);
      if ((chunk & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::ptrdiff_t length;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace protobuf_messages
