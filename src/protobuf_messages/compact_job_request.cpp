/*
 * Turns the wire bytes of a job request into a compact owned value, and that value back into a
 * protobuf message or debug text. Decoding first tries a quick pass that writes straight into the
 * result; if that pass declines, the whole buffer is checked and a second pass fills the result
 * afresh. Both passes write through the same kind of sink, which puts the trigger into the request
 * and the sensor data into a builder. The builder holds views of the input until build() copies
 * them, so the input must outlive the call but not the result.
 */
#include "protobuf_messages/compact_job_request.h"

#include <charconv>

#include "next.pb.h"
#include "protobuf_messages/builder_sink.h"
#include "protobuf_messages/compact_sensor_data_decode.h"
#include "protobuf_messages/wire_check.h"
#include "protobuf_messages/wire_fields.h"
#include "protobuf_messages/wire_read.h"
#include "protobuf_messages/wire_schema.h"

namespace tarnwick::protobuf_messages {

namespace {

// The oneof's rule: the member already set merges, another one replaces it by a fresh member.
template <class Arm>
Arm& arm(CompactTrigger& trigger) {
  // Keeping the current arm lets offset 10 and then 20 from a second at field add up to [10, 20];
  // with an interval between them the result is [20].
  if (Arm* current = std::get_if<Arm>(&trigger)) return *current;
  return trigger.emplace<Arm>();
}

// Where the request readers of wire_fields.h put what they read for the compact form.
class RequestSink {
 public:
  RequestSink(CompactCreateJobRequestV5& request, detail::SensorDataBuilder& builder)
      : request_(request), builder_(builder) {}

  // Presence is noted as soon as the sink is asked for, so a data field with nothing in it still
  // gives an engaged optional holding an empty value.
  detail::BuilderSink data() {
    has_data_ = true;
    return detail::BuilderSink(builder_);
  }
  // The arm is chosen when interval() runs, not when seconds arrive, so an interval without
  // seconds is still selected and a fresh one stays at 0. The captured reference points into the
  // variant and dangles once another arm replaces this one.
  auto interval() {
    return [&every = arm<IntervalTrigger>(request_.trigger)](std::uint64_t seconds) {
      every.seconds = seconds;
    };
  }
  void singleshot() { arm<SingleShotTrigger>(request_.trigger); }
  auto at() {
    return [&daily = arm<AtTrigger>(request_.trigger)](std::uint32_t offset) {
      daily.offsets.push_back(offset);
    };
  }
  bool has_data() const { return has_data_; }

 private:
  CompactCreateJobRequestV5& request_;
  detail::SensorDataBuilder& builder_;
  bool has_data_ = false;
};

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // A 64-bit integer takes at most 20 characters, sign included, so the conversion fits.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

std::expected<CompactCreateJobRequestV5, MessageDecodeError> decode_create_job_request_v5(
    std::span<const std::uint8_t> bytes) {
  static const detail::Schema& schema =
      detail::schema_for(autogen::next::CreateJobRequestV5::descriptor());
  if (auto size = detail::check_size(schema.name, bytes); !size) {
    return std::unexpected(std::move(size.error()));
  }
  const std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  CompactCreateJobRequestV5 request;
  detail::SensorDataBuilder builder;
  builder.set_source(source);
  RequestSink plain(request, builder);
  bool has_data;
  if (detail::plain_request_fields(detail::PlainCursor(source), plain)) {
    has_data = plain.has_data();
  } else {
    // Malformed, or merely unusual: check the whole buffer, then take the values.
    if (auto checked = detail::check_wire(schema, bytes); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // The declined pass may have left a trigger and some entries behind; without clearing them,
    // offsets already read would appear twice. reset() also forgets the source, hence the second
    // set_source(), and the new sink starts with no data seen.
    request = {};
    builder.reset();
    builder.set_source(source);
    RequestSink checked(request, builder);
    detail::checked_request_fields(detail::CheckedReader(source), checked);
    has_data = checked.has_data();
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
  // Asking for the mutable member selects the arm, so an interval of 0 seconds or an empty offset
  // list still comes out as a trigger.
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

}  // namespace tarnwick::protobuf_messages
