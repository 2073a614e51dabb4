#include "protobuf_messages/compact_job_request.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "next.pb.h"
#include "protobuf_messages/utf8.h"
#include "protobuf_messages/wire_check.h"
#include "protobuf_messages/wire_schema.h"

namespace protobuf_messages {

namespace {

using Map = detail::SensorDataBuilder::Map;

// Readers for bytes that passed check_wire: every varint is well-formed, every length fits and
// every known field has its own wire type.
class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  explicit Reader(std::string_view bytes)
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

constexpr std::uint32_t key_of(std::uint32_t number, std::uint32_t wire_type) {
  return (number << 3) | wire_type;
}

// A map entry: the key under 1, the value under 2, either missing (the empty default) or
// repeated (the last occurrence wins); other fields are skipped.
void text_entry(Map map, std::string_view bytes, detail::SensorDataBuilder& builder) {
  Reader in(bytes);
  std::string_view key;
  std::string_view value;
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == key_of(1, 2)) {
      key = in.delimited();
    } else if (field == key_of(2, 2)) {
      value = in.delimited();
    } else {
      in.skip(field);
    }
  }
  builder.add_text(map, key, value);
}

void channel_entry(std::string_view bytes, detail::SensorDataBuilder& builder) {
  Reader in(bytes);
  std::int32_t number = 0;
  std::string_view text;
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == key_of(1, 0)) {
      number = static_cast<std::int32_t>(in.varint());
    } else if (field == key_of(2, 2)) {
      text = in.delimited();
    } else {
      in.skip(field);
    }
  }
  builder.add_channel(number, text);
}

// One occurrence of a SensorDataMessage; several occurrences merge into one builder.
void sensor_data(std::string_view bytes, detail::SensorDataBuilder& builder) {
  Reader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    switch (field) {
      case key_of(1, 2):
        text_entry(Map::Settings, in.delimited(), builder);
        break;
      case key_of(2, 2):
        text_entry(Map::Persistent, in.delimited(), builder);
        break;
      case key_of(3, 2):
        channel_entry(in.delimited(), builder);
        break;
      case key_of(4, 2):
        text_entry(Map::Passwords, in.delimited(), builder);
        break;
      case key_of(5, 2):
        builder.set_name(in.delimited());
        break;
      default:
        in.skip(field);
        break;
    }
  }
}

void interval(std::string_view bytes, IntervalTrigger& target) {
  Reader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == key_of(1, 0)) {
      target.seconds = in.varint();
    } else {
      in.skip(field);
    }
  }
}

void at(std::string_view bytes, AtTrigger& target) {
  Reader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == key_of(1, 0)) {
      target.offsets.push_back(static_cast<std::uint32_t>(in.varint()));
    } else if (field == key_of(1, 2)) {
      Reader packed(in.delimited());
      while (!packed.at_end())
        target.offsets.push_back(static_cast<std::uint32_t>(packed.varint()));
    } else {
      in.skip(field);
    }
  }
}

// A cursor that checks as it reads, for the plain form of a job request: only declared fields,
// each with its own wire type, keys and lengths in their shortest form, valid UTF-8. Every read
// returns false where check_wire would refuse the buffer or where the buffer leaves that form;
// the slower route then gives the error or the value. So it accepts only what check_wire accepts.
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

bool plain_text_entry(Map map, std::string_view bytes, detail::SensorDataBuilder& builder) {
  // An entry of short ASCII texts has no byte with the high bit, lengths and keys included: one
  // check then covers both texts.
  const bool ascii = all_ascii(bytes);
  Cursor in(bytes);
  std::string_view key;
  std::string_view value;
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    if (field == key_of(1, 2)) {
      if (!in.delimited(key) || (!ascii && !is_valid_utf8(key))) return false;
    } else if (field == key_of(2, 2)) {
      if (!in.delimited(value) || (!ascii && !is_valid_utf8(value))) return false;
    } else {
      return false;
    }
  }
  builder.add_text(map, key, value);
  return true;
}

bool plain_channel_entry(std::string_view bytes, detail::SensorDataBuilder& builder) {
  Cursor in(bytes);
  std::int32_t number = 0;
  std::string_view text;
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    if (field == key_of(1, 0)) {
      std::uint64_t value;
      if (!in.varint(value)) return false;
      number = static_cast<std::int32_t>(value);
    } else if (field == key_of(2, 2)) {
      if (!in.text(text)) return false;
    } else {
      return false;
    }
  }
  builder.add_channel(number, text);
  return true;
}

bool plain_sensor_data(std::string_view bytes, detail::SensorDataBuilder& builder) {
  Cursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view value;
    if (!in.key(field) || !in.delimited(value)) return false;
    bool ok;
    switch (field) {
      case key_of(1, 2):
        ok = plain_text_entry(Map::Settings, value, builder);
        break;
      case key_of(2, 2):
        ok = plain_text_entry(Map::Persistent, value, builder);
        break;
      case key_of(3, 2):
        ok = plain_channel_entry(value, builder);
        break;
      case key_of(4, 2):
        ok = plain_text_entry(Map::Passwords, value, builder);
        break;
      case key_of(5, 2):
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

bool plain_interval(std::string_view bytes, IntervalTrigger& target) {
  Cursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::uint64_t seconds;
    if (!in.key(field) || field != key_of(1, 0) || !in.varint(seconds)) return false;
    target.seconds = seconds;
  }
  return true;
}

bool plain_at(std::string_view bytes, AtTrigger& target) {
  Cursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    std::uint64_t offset;
    if (field == key_of(1, 0)) {
      if (!in.varint(offset)) return false;
      target.offsets.push_back(static_cast<std::uint32_t>(offset));
    } else if (field == key_of(1, 2)) {
      std::string_view packed;
      if (!in.delimited(packed)) return false;
      Cursor values(packed);
      while (!values.at_end()) {
        if (!values.varint(offset)) return false;
        target.offsets.push_back(static_cast<std::uint32_t>(offset));
      }
    } else {
      return false;
    }
  }
  return true;
}

// The oneof's rule: the member already set merges, another one replaces it by a fresh member.
template <class Arm>
Arm& arm(CompactTrigger& trigger) {
  if (Arm* current = std::get_if<Arm>(&trigger)) return *current;
  return trigger.emplace<Arm>();
}

// The whole-buffer check of the generic decode, so that both accept and refuse alike.
std::expected<void, MessageDecodeError> check(const detail::Schema& schema,
                                              std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(MessageDecodeError{"message larger than 2 GiB", {schema.name}});
  }
  auto checked = detail::check_wire(schema, bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

// One pass over a request in the plain form; false as soon as the buffer leaves it.
bool plain_request(std::string_view bytes, CompactCreateJobRequestV5& request,
                   detail::SensorDataBuilder& builder, bool& has_data) {
  Cursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view value;
    if (!in.key(field) || !in.delimited(value)) return false;
    bool ok;
    switch (field) {
      case key_of(1, 2):
        has_data = true;
        ok = plain_sensor_data(value, builder);
        break;
      case key_of(10, 2):
        ok = plain_interval(value, arm<IntervalTrigger>(request.trigger));
        break;
      case key_of(11, 2):
        // The member has no fields, so any content would be unknown ones.
        arm<SingleShotTrigger>(request.trigger);
        ok = value.empty();
        break;
      case key_of(12, 2):
        ok = plain_at(value, arm<AtTrigger>(request.trigger));
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// Takes the values of a request that passed check_wire, skipping unknown fields.
void checked_request(std::string_view bytes, CompactCreateJobRequestV5& request,
                     detail::SensorDataBuilder& builder, bool& has_data) {
  Reader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    switch (field) {
      case key_of(1, 2):
        has_data = true;
        sensor_data(in.delimited(), builder);
        break;
      case key_of(10, 2):
        interval(in.delimited(), arm<IntervalTrigger>(request.trigger));
        break;
      case key_of(11, 2):
        in.delimited();
        arm<SingleShotTrigger>(request.trigger);
        break;
      case key_of(12, 2):
        at(in.delimited(), arm<AtTrigger>(request.trigger));
        break;
      default:
        in.skip(field);
        break;
    }
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

std::expected<CompactCreateJobRequestV5, MessageDecodeError> decode_create_job_request_v5(
    std::span<const std::uint8_t> bytes) {
  static const detail::Schema& schema =
      detail::schema_for(autogen::next::CreateJobRequestV5::descriptor());
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(MessageDecodeError{"message larger than 2 GiB", {schema.name}});
  }
  const std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  CompactCreateJobRequestV5 request;
  detail::SensorDataBuilder builder;
  builder.set_source(source);
  bool has_data = false;
  if (!plain_request(source, request, builder, has_data)) {
    // Malformed, or merely unusual: check the whole buffer, then take the values.
    if (auto checked = check(schema, bytes); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    request = {};
    builder.reset();
    builder.set_source(source);
    has_data = false;
    checked_request(source, request, builder, has_data);
  }
  if (has_data) request.data = builder.build();
  return request;
}

std::expected<CompactCreateJobRequestV5, MessageDecodeError> decode_create_job_request_v5(
    std::string_view bytes) {
  return decode_create_job_request_v5(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<CompactSensorData, MessageDecodeError> decode_sensor_data(
    std::span<const std::uint8_t> bytes) {
  static const detail::Schema& schema =
      detail::schema_for(autogen::next::SensorDataMessage::descriptor());
  if (auto checked = check(schema, bytes); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  detail::SensorDataBuilder builder;
  sensor_data(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), builder);
  return builder.build();
}

autogen::next::CreateJobRequestV5 CompactCreateJobRequestV5::to_message() const {
  autogen::next::CreateJobRequestV5 message;
  if (data) *message.mutable_data() = data->to_message();
  if (const auto* every = std::get_if<IntervalTrigger>(&trigger)) {
    message.mutable_interval()->set_seconds(every->seconds);
  } else if (std::holds_alternative<SingleShotTrigger>(trigger)) {
    message.mutable_singleshot();
  } else if (const auto* daily = std::get_if<AtTrigger>(&trigger)) {
    auto& offsets = *message.mutable_at()->mutable_offset();
    offsets.Reserve(static_cast<int>(daily->offsets.size()));
    for (std::uint32_t offset : daily->offsets) offsets.Add(offset);
  }
  return message;
}

std::string CompactCreateJobRequestV5::debug() const {
  std::string out = "CreateJobRequestV5 { data: ";
  if (data) {
    out += "Some(";
    data->append_debug(out);
    out += ')';
  } else {
    out += "None";
  }
  out += ", trigger: ";
  if (const auto* every = std::get_if<IntervalTrigger>(&trigger)) {
    out += "Some(Interval(TriggerIntervalSec { seconds: ";
    append_integer(out, every->seconds);
    out += " }))";
  } else if (std::holds_alternative<SingleShotTrigger>(trigger)) {
    out += "Some(SingleShot(TriggerSingleShot))";
  } else if (const auto* daily = std::get_if<AtTrigger>(&trigger)) {
    out += "Some(At(TriggerAt { offset: [";
    for (std::size_t i = 0; i < daily->offsets.size(); ++i) {
      if (i != 0) out += ", ";
      append_integer(out, daily->offsets[i]);
    }
    out += "] }))";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace protobuf_messages
