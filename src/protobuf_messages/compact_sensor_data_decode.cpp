#include "protobuf_messages/compact_sensor_data_decode.h"

#include <climits>
#include <cstring>

#include "next.pb.h"
#include "protobuf_messages/compact_wire_read.h"
#include "protobuf_messages/utf8.h"
#include "protobuf_messages/wire_check.h"
#include "protobuf_messages/wire_schema.h"

namespace protobuf_messages {

namespace detail {

namespace {

using Map = SensorDataBuilder::Map;

// A map entry: the key under 1, the value under 2, either missing (the empty default) or
// repeated (the last occurrence wins); other fields are skipped.
void text_entry(Map map, std::string_view bytes, SensorDataBuilder& builder) {
  CheckedReader in(bytes);
  std::string_view key;
  std::string_view value;
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == wire_key(1, 2)) {
      key = in.delimited();
    } else if (field == wire_key(2, 2)) {
      value = in.delimited();
    } else {
      in.skip(field);
    }
  }
  builder.add_text(map, key, value);
}

void channel_entry(std::string_view bytes, SensorDataBuilder& builder) {
  CheckedReader in(bytes);
  std::int32_t number = 0;
  std::string_view text;
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == wire_key(1, 0)) {
      number = static_cast<std::int32_t>(in.varint());
    } else if (field == wire_key(2, 2)) {
      text = in.delimited();
    } else {
      in.skip(field);
    }
  }
  builder.add_channel(number, text);
}

}  // namespace

void checked_sensor_data(std::string_view bytes, SensorDataBuilder& builder) {
  CheckedReader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    switch (field) {
      case wire_key(1, 2):
        text_entry(Map::Settings, in.delimited(), builder);
        break;
      case wire_key(2, 2):
        text_entry(Map::Persistent, in.delimited(), builder);
        break;
      case wire_key(3, 2):
        channel_entry(in.delimited(), builder);
        break;
      case wire_key(4, 2):
        text_entry(Map::Passwords, in.delimited(), builder);
        break;
      case wire_key(5, 2):
        builder.set_name(in.delimited());
        break;
      default:
        in.skip(field);
        break;
    }
  }
}

namespace {

// True when no byte has its high bit set.
bool all_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t size = bytes.size();
  std::uint64_t seen = 0;
  for (; size >= 8; p += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    seen |= word;
  }
  for (; size > 0; ++p, --size) seen |= static_cast<unsigned char>(*p);
  return (seen & 0x8080808080808080ULL) == 0;
}

bool plain_text_entry(Map map, std::string_view bytes, SensorDataBuilder& builder) {
  // An entry of short ASCII texts has no byte with the high bit, lengths and keys included: one
  // check then covers both texts.
  const bool ascii = all_ascii(bytes);
  PlainCursor in(bytes);
  std::string_view key;
  std::string_view value;
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    if (field == wire_key(1, 2)) {
      if (!in.delimited(key) || (!ascii && !is_valid_utf8(key))) return false;
    } else if (field == wire_key(2, 2)) {
      if (!in.delimited(value) || (!ascii && !is_valid_utf8(value))) return false;
    } else {
      return false;
    }
  }
  builder.add_text(map, key, value);
  return true;
}

bool plain_channel_entry(std::string_view bytes, SensorDataBuilder& builder) {
  PlainCursor in(bytes);
  std::int32_t number = 0;
  std::string_view text;
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    if (field == wire_key(1, 0)) {
      std::uint64_t value;
      if (!in.varint(value)) return false;
      number = static_cast<std::int32_t>(value);
    } else if (field == wire_key(2, 2)) {
      if (!in.text(text)) return false;
    } else {
      return false;
    }
  }
  builder.add_channel(number, text);
  return true;
}

}  // namespace

bool plain_sensor_data(std::string_view bytes, SensorDataBuilder& builder) {
  PlainCursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view value;
    if (!in.key(field) || !in.delimited(value)) return false;
    bool ok;
    switch (field) {
      case wire_key(1, 2):
        ok = plain_text_entry(Map::Settings, value, builder);
        break;
      case wire_key(2, 2):
        ok = plain_text_entry(Map::Persistent, value, builder);
        break;
      case wire_key(3, 2):
        ok = plain_channel_entry(value, builder);
        break;
      case wire_key(4, 2):
        ok = plain_text_entry(Map::Passwords, value, builder);
        break;
      case wire_key(5, 2):
        ok = is_valid_utf8(value);
        builder.set_name(value);
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail

std::expected<CompactSensorData, MessageDecodeError> decode_sensor_data(
    std::span<const std::uint8_t> bytes) {
  static const detail::Schema& schema =
      detail::schema_for(autogen::next::SensorDataMessage::descriptor());
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(MessageDecodeError{"message larger than 2 GiB", {schema.name}});
  }
  const std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  detail::SensorDataBuilder builder;
  builder.set_source(source);
  if (!detail::plain_sensor_data(source, builder)) {
    // Malformed, or merely unusual: check the whole buffer, then take the values.
    auto checked = detail::check_wire(schema, bytes);
    if (!checked) return std::unexpected(std::move(checked.error()));
    builder.reset();
    builder.set_source(source);
    detail::checked_sensor_data(source, builder);
  }
  return builder.build();
}

}  // namespace protobuf_messages
