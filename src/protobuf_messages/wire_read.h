#pragma once

#include <cstdint>
#include <string_view>

#include "qmk_logger/utf8.h"

// The two wire readers of every hand-written decode: one that checks as it reads and gives up on
// anything but the plain form, and one for bytes that check_wire has passed.
namespace tarnwick::protobuf_messages::detail {

constexpr std::uint32_t wire_key(std::uint32_t number, std::uint32_t wire_type) {
  return (number << 3) | wire_type;
}

// Readers for bytes that passed check_wire: every varint is well-formed, every length fits and
// every known field has its own wire type.
class CheckedReader {
 public:
  CheckedReader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  explicit CheckedReader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool at_end() const { return p_ >= end_; }

  std::uint64_t varint() {
    std::uint64_t value = *p_ & 0x7F;
    if (*p_++ < 0x80) return value;
    int shift = 7;
    while (true) {
      const std::uint8_t byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
      shift += 7;
    }
  }

  std::string_view delimited() {
    const auto size = static_cast<std::size_t>(varint());
    const auto* start = reinterpret_cast<const char*>(p_);
    p_ += size;
    return {start, size};
  }

  void skip(std::uint32_t key) {
    switch (key & 7) {
      case 0:
        varint();
        return;
      case 1:
        p_ += 8;
        return;
      case 2:
        delimited();
        return;
      case 5:
        p_ += 4;
        return;
      case 3: {
        // Up to the matching end-group; nested groups end before it.
        const std::uint32_t number = key >> 3;
        while (true) {
          const auto inner = static_cast<std::uint32_t>(varint());
          if ((inner & 7) == 4 && (inner >> 3) == number) return;
          skip(inner);
        }
      }
      default:
        return;
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A cursor that checks as it reads, for the plain form of a job request: only declared fields,
// each with its own wire type, keys and lengths in their shortest form, valid UTF-8. Every read
// returns false where check_wire would refuse the buffer or where the buffer leaves that form;
// the slower route then gives the error or the value. So it accepts only what check_wire accepts.
// It reads one message's bytes; a length-delimited field's body gets a cursor of its own.
class PlainCursor {
 public:
  PlainCursor(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  explicit PlainCursor(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool at_end() const { return p_ == end_; }

  // Every declared field of these types has a key below 128.
  bool key(std::uint32_t& out) {
    if (*p_ >= 0x80) return false;
    out = *p_++;
    return true;
  }

  // At most ten bytes, the tenth no more than 1.
  bool varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      if (i == 9 && byte > 1) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        out = value;
        return true;
      }
    }
    return false;
  }

  // A length of at most five bytes that fits in what is left.
  bool delimited(std::string_view& out) {
    std::uint64_t size = 0;
    if (p_ != end_ && *p_ < 0x80) {
      // Most lengths fit in one byte.
      size = *p_++;
    } else {
      for (int i = 0;; ++i) {
        if (i == 5 || p_ == end_) return false;
        const std::uint8_t byte = *p_++;
        size |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) break;
      }
    }
    if (size > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(size)};
    p_ += size;
    return true;
  }

  bool text(std::string_view& out) { return delimited(out) && qmk_logger::is_utf8(out); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace tarnwick::protobuf_messages::detail
