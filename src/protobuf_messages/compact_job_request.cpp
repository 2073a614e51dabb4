#include "protobuf_messages/compact_job_request.h"

#include <charconv>
#include <climits>

#include "next.pb.h"
#include "protobuf_messages/compact_sensor_data_decode.h"
#include "protobuf_messages/compact_wire_read.h"
#include "protobuf_messages/wire_check.h"
#include "protobuf_messages/wire_schema.h"

namespace protobuf_messages {

namespace {

void interval(std::string_view bytes, IntervalTrigger& target) {
  detail::CheckedReader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == detail::wire_key(1, 0)) {
      target.seconds = in.varint();
    } else {
      in.skip(field);
    }
  }
}

void at(std::string_view bytes, AtTrigger& target) {
  detail::CheckedReader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == detail::wire_key(1, 0)) {
      target.offsets.push_back(static_cast<std::uint32_t>(in.varint()));
    } else if (field == detail::wire_key(1, 2)) {
      detail::CheckedReader packed(in.delimited());
      while (!packed.at_end())
        target.offsets.push_back(static_cast<std::uint32_t>(packed.varint()));
    } else {
      in.skip(field);
    }
  }
}

bool plain_interval(std::string_view bytes, IntervalTrigger& target) {
  detail::PlainCursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::uint64_t seconds;
    if (!in.key(field) || field != detail::wire_key(1, 0) || !in.varint(seconds)) return false;
    target.seconds = seconds;
  }
  return true;
}

bool plain_at(std::string_view bytes, AtTrigger& target) {
  detail::PlainCursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    std::uint64_t offset;
    if (field == detail::wire_key(1, 0)) {
      if (!in.varint(offset)) return false;
      target.offsets.push_back(static_cast<std::uint32_t>(offset));
    } else if (field == detail::wire_key(1, 2)) {
      std::string_view packed;
      if (!in.delimited(packed)) return false;
      detail::PlainCursor values(packed);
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
  detail::PlainCursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view value;
    if (!in.key(field) || !in.delimited(value)) return false;
    bool ok;
    switch (field) {
      case detail::wire_key(1, 2):
        has_data = true;
        ok = detail::plain_sensor_data(value, builder);
        break;
      case detail::wire_key(10, 2):
        ok = plain_interval(value, arm<IntervalTrigger>(request.trigger));
        break;
      case detail::wire_key(11, 2):
        // The member has no fields, so any content would be unknown ones.
        arm<SingleShotTrigger>(request.trigger);
        ok = value.empty();
        break;
      case detail::wire_key(12, 2):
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
  detail::CheckedReader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    switch (field) {
      case detail::wire_key(1, 2):
        has_data = true;
        detail::checked_sensor_data(in.delimited(), builder);
        break;
      case detail::wire_key(10, 2):
        interval(in.delimited(), arm<IntervalTrigger>(request.trigger));
        break;
      case detail::wire_key(11, 2):
        in.delimited();
        arm<SingleShotTrigger>(request.trigger);
        break;
      case detail::wire_key(12, 2):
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
