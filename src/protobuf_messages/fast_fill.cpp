#include "protobuf_messages/fast_fill.h"

#include <string_view>

namespace protobuf_messages::detail {

namespace {

// Readers for checked input: every varint is well-formed and every length fits.
inline std::uint64_t read_varint(const std::uint8_t*& p) {
  std::uint64_t value = *p & 0x7F;
  if (*p++ < 0x80) return value;
  int shift = 7;
  while (true) {
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
    shift += 7;
  }
}

inline std::string_view read_delimited(const std::uint8_t*& p) {
  const auto size = static_cast<std::size_t>(read_varint(p));
  const auto* start = reinterpret_cast<const char*>(p);
  p += size;
  return {start, size};
}

void skip_field(std::uint32_t key, const std::uint8_t*& p) {
  switch (key & 7) {
    case 0:
      read_varint(p);
      return;
    case 1:
      p += 8;
      return;
    case 2:
      read_delimited(p);
      return;
    case 5:
      p += 4;
      return;
    case 3: {
      // Up to the matching end-group; nested groups end before it.
      const std::uint32_t number = key >> 3;
      while (true) {
        const auto inner = static_cast<std::uint32_t>(read_varint(p));
        if ((inner & 7) == 4 && (inner >> 3) == number) return;
        skip_field(inner, p);
      }
    }
    default:
      return;
  }
}

constexpr std::uint32_t key_of(std::uint32_t number, std::uint32_t wire_type) {
  return (number << 3) | wire_type;
}

// One map entry: the key under 1, the value under 2, either missing or repeated (the last
// occurrence wins).
template <class KeyReader>
void fill_entry(std::string_view entry, KeyReader&& read_key, std::string_view& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(entry.data());
  const auto* end = p + entry.size();
  while (p < end) {
    const auto key = static_cast<std::uint32_t>(read_varint(p));
    if (key == key_of(2, 2)) {
      value = read_delimited(p);
    } else if (!read_key(key, p)) {
      skip_field(key, p);
    }
  }
}

void fill_text_map(google::protobuf::Map<std::string, std::string>& map, std::string_view entry) {
  std::string_view key;
  std::string_view value;
  fill_entry(
      entry,
      [&key](std::uint32_t field_key, const std::uint8_t*& p) {
        if (field_key != key_of(1, 2)) return false;
        key = read_delimited(p);
        return true;
      },
      value);
  // Key and value are built in place in the new node; only a repeated key assigns.
  auto [entry_in_map, inserted] = map.try_emplace(key, value);
  if (!inserted) entry_in_map->second.assign(value.data(), value.size());
}

void fill_channel(google::protobuf::Map<std::int32_t, std::string>& map, std::string_view entry) {
  std::int32_t key = 0;
  std::string_view value;
  fill_entry(
      entry,
      [&key](std::uint32_t field_key, const std::uint8_t*& p) {
        if (field_key != key_of(1, 0)) return false;
        key = static_cast<std::int32_t>(read_varint(p));
        return true;
      },
      value);
  auto [entry_in_map, inserted] = map.try_emplace(key, value);
  if (!inserted) entry_in_map->second.assign(value.data(), value.size());
}

template <class Fill>
void for_each_field(const std::uint8_t* p, const std::uint8_t* end, Fill&& fill) {
  while (p < end) {
    const auto key = static_cast<std::uint32_t>(read_varint(p));
    if (!fill(key, p)) skip_field(key, p);
  }
}

void fill_interval(autogen::next::TriggerIntervalSec& target, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for_each_field(p, p + bytes.size(), [&target](std::uint32_t key, const std::uint8_t*& q) {
    if (key != key_of(1, 0)) return false;
    target.set_seconds(read_varint(q));
    return true;
  });
}

void fill_at(autogen::next::TriggerAt& target, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for_each_field(p, p + bytes.size(), [&target](std::uint32_t key, const std::uint8_t*& q) {
    if (key == key_of(1, 0)) {
      target.add_offset(static_cast<std::uint32_t>(read_varint(q)));
      return true;
    }
    if (key == key_of(1, 2)) {
      const std::string_view packed = read_delimited(q);
      const auto* r = reinterpret_cast<const std::uint8_t*>(packed.data());
      const auto* packed_end = r + packed.size();
      while (r < packed_end) target.add_offset(static_cast<std::uint32_t>(read_varint(r)));
      return true;
    }
    return false;
  });
}

void skip_all(std::string_view) {}

}  // namespace

void fill_sensor_data(autogen::next::SensorDataMessage& target, const std::uint8_t* p,
                      const std::uint8_t* end) {
  for_each_field(p, end, [&target](std::uint32_t key, const std::uint8_t*& q) {
    switch (key) {
      case key_of(1, 2):
        fill_text_map(*target.mutable_settings(), read_delimited(q));
        return true;
      case key_of(2, 2):
        fill_text_map(*target.mutable_persistent(), read_delimited(q));
        return true;
      case key_of(3, 2):
        fill_channel(*target.mutable_channels(), read_delimited(q));
        return true;
      case key_of(4, 2):
        fill_text_map(*target.mutable_passwords(), read_delimited(q));
        return true;
      case key_of(5, 2): {
        const std::string_view name = read_delimited(q);
        target.mutable_name()->assign(name.data(), name.size());
        return true;
      }
      default:
        return false;
    }
  });
}

void fill_create_job_request_v5(autogen::next::CreateJobRequestV5& target, const std::uint8_t* p,
                                const std::uint8_t* end) {
  for_each_field(p, end, [&target](std::uint32_t key, const std::uint8_t*& q) {
    switch (key) {
      case key_of(1, 2): {
        const std::string_view data = read_delimited(q);
        const auto* start = reinterpret_cast<const std::uint8_t*>(data.data());
        fill_sensor_data(*target.mutable_data(), start, start + data.size());
        return true;
      }
      case key_of(10, 2):
        // The same member merges; another one is replaced by a fresh member.
        fill_interval(*target.mutable_interval(), read_delimited(q));
        return true;
      case key_of(11, 2):
        target.mutable_singleshot();
        skip_all(read_delimited(q));
        return true;
      case key_of(12, 2):
        fill_at(*target.mutable_at(), read_delimited(q));
        return true;
      default:
        return false;
    }
  });
}

}  // namespace protobuf_messages::detail
