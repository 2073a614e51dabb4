#include "protobuf_messages/checked_fill.h"

#include <string_view>

#include "protobuf_messages/utf8.h"

namespace protobuf_messages::detail {

namespace {

// A cursor over one message's bytes. Every read checks what the two-pass decode checks and
// returns false where that one would fail or take its slower route.
class Cursor {
 public:
  Cursor(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  explicit Cursor(std::string_view bytes)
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

  bool text(std::string_view& out) { return delimited(out) && is_valid_utf8(out); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

constexpr std::uint32_t key_of(std::uint32_t number, std::uint32_t wire_type) {
  return (number << 3) | wire_type;
}

// A map entry: the key under 1, the value under 2, either missing or repeated (the last
// occurrence wins).
bool text_entry(Cursor entry, google::protobuf::Map<std::string, std::string>& map) {
  std::string_view key;
  std::string_view value;
  while (!entry.at_end()) {
    std::uint32_t field;
    if (!entry.key(field)) return false;
    if (field == key_of(1, 2)) {
      if (!entry.text(key)) return false;
    } else if (field == key_of(2, 2)) {
      if (!entry.text(value)) return false;
    } else {
      return false;
    }
  }
  auto [in_map, inserted] = map.try_emplace(key, value);
  if (!inserted) in_map->second.assign(value.data(), value.size());
  return true;
}

bool channel_entry(Cursor entry, google::protobuf::Map<std::int32_t, std::string>& map) {
  std::int32_t key = 0;
  std::string_view value;
  while (!entry.at_end()) {
    std::uint32_t field;
    if (!entry.key(field)) return false;
    if (field == key_of(1, 0)) {
      std::uint64_t number;
      if (!entry.varint(number)) return false;
      key = static_cast<std::int32_t>(number);
    } else if (field == key_of(2, 2)) {
      if (!entry.text(value)) return false;
    } else {
      return false;
    }
  }
  auto [in_map, inserted] = map.try_emplace(key, value);
  if (!inserted) in_map->second.assign(value.data(), value.size());
  return true;
}

bool sensor_data(Cursor in, autogen::next::SensorDataMessage& target) {
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view bytes;
    if (!in.key(field) || !in.delimited(bytes)) return false;
    bool ok;
    switch (field) {
      case key_of(1, 2):
        ok = text_entry(Cursor(bytes), *target.mutable_settings());
        break;
      case key_of(2, 2):
        ok = text_entry(Cursor(bytes), *target.mutable_persistent());
        break;
      case key_of(3, 2):
        ok = channel_entry(Cursor(bytes), *target.mutable_channels());
        break;
      case key_of(4, 2):
        ok = text_entry(Cursor(bytes), *target.mutable_passwords());
        break;
      case key_of(5, 2):
        ok = is_valid_utf8(bytes);
        if (ok) target.mutable_name()->assign(bytes.data(), bytes.size());
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool interval(Cursor in, autogen::next::TriggerIntervalSec& target) {
  while (!in.at_end()) {
    std::uint32_t field;
    std::uint64_t seconds;
    if (!in.key(field) || field != key_of(1, 0) || !in.varint(seconds)) return false;
    target.set_seconds(seconds);
  }
  return true;
}

bool at(Cursor in, autogen::next::TriggerAt& target) {
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    std::uint64_t offset;
    if (field == key_of(1, 0)) {
      if (!in.varint(offset)) return false;
      target.add_offset(static_cast<std::uint32_t>(offset));
    } else if (field == key_of(1, 2)) {
      std::string_view packed;
      if (!in.delimited(packed)) return false;
      Cursor values(packed);
      while (!values.at_end()) {
        if (!values.varint(offset)) return false;
        target.add_offset(static_cast<std::uint32_t>(offset));
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool checked_fill_sensor_data(autogen::next::SensorDataMessage& fresh, const std::uint8_t* p,
                              const std::uint8_t* end) {
  return sensor_data(Cursor(p, end), fresh);
}

bool checked_fill_create_job_request_v5(autogen::next::CreateJobRequestV5& fresh,
                                        const std::uint8_t* p, const std::uint8_t* end) {
  Cursor in(p, end);
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view bytes;
    if (!in.key(field) || !in.delimited(bytes)) return false;
    bool ok;
    switch (field) {
      case key_of(1, 2):
        ok = sensor_data(Cursor(bytes), *fresh.mutable_data());
        break;
      case key_of(10, 2):
        // The same member merges; another one is replaced by a fresh member.
        ok = interval(Cursor(bytes), *fresh.mutable_interval());
        break;
      case key_of(11, 2):
        // The member has no fields, so any content would be unknown ones.
        fresh.mutable_singleshot();
        ok = bytes.empty();
        break;
      case key_of(12, 2):
        ok = at(Cursor(bytes), *fresh.mutable_at());
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace protobuf_messages::detail
