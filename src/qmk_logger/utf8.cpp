#include "qmk_logger/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwick::qmk_logger {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

template <class Word>
Word load(const unsigned char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// True when no byte has its high bit set. Most texts (settings keys and values, names, log
// fields) are short and nearly always ASCII: overlapping loads cover any length without a byte
// loop.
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

// Length of the valid sequence at p (p < end), or 0. The second byte's range is narrower after
// some leads; that is what rules out overlong forms, surrogates and values above U+10FFFF.
inline std::size_t sequence_at(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < 0x80) return 1;
  std::ptrdiff_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (end - p < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::ptrdiff_t k = 2; k < length; ++k) {
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  }
  return static_cast<std::size_t>(length);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return sequence_at(p + i, p + text.size());
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  if (is_ascii(p, text.size())) return true;
  while (p < end) {
    // Step over sixteen, then eight plain bytes at a time.
    if (end - p >= 16) {
      if (((load<std::uint64_t>(p) | load<std::uint64_t>(p + 8)) & kHighBits) == 0) {
        p += 16;
        continue;
      }
    }
    if (end - p >= 8 && (load<std::uint64_t>(p) & kHighBits) == 0) {
      p += 8;
      continue;
    }
    const std::size_t length = sequence_at(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace tarnwick::qmk_logger
