#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protobuf_messages/compact_sensor_data.h"
#include "protobuf_messages/compact_sensor_data_decode.h"
#include "protobuf_messages/decode_error.h"

namespace autogen::next {
class CreateJobRequestV5;
}

namespace tarnwick::protobuf_messages {

// The arms of CreateJobRequestV5's trigger.
struct IntervalTrigger {
  std::uint64_t seconds = 0;
  friend bool operator==(const IntervalTrigger&, const IntervalTrigger&) = default;
};
struct SingleShotTrigger {
  friend bool operator==(const SingleShotTrigger&, const SingleShotTrigger&) = default;
};
struct AtTrigger {
  std::vector<std::uint32_t> offsets;  // seconds after midnight UTC, as received
  friend bool operator==(const AtTrigger&, const AtTrigger&) = default;
};
// std::monostate when the request names no trigger.
using CompactTrigger = std::variant<std::monostate, IntervalTrigger, SingleShotTrigger, AtTrigger>;

// A decoded CreateJobRequestV5 whose sensor data is in the compact owned form.
struct CompactCreateJobRequestV5 {
  std::optional<CompactSensorData> data;  // none when the request carried no data field
  CompactTrigger trigger;

  autogen::next::CreateJobRequestV5 to_message() const;
  // The debug rendering of the equivalent message (no persistent or password values).
  std::string debug() const;

  friend bool operator==(const CompactCreateJobRequestV5&,
                         const CompactCreateJobRequestV5&) = default;
};

// Decodes a whole buffer exactly as decode<CreateJobRequestV5> does (the same buffers accepted,
// the same error for the others, the same content, unknown fields dropped), without building
// protobuf's maps.
std::expected<CompactCreateJobRequestV5, MessageDecodeError> decode_create_job_request_v5(
    std::span<const std::uint8_t> bytes);
std::expected<CompactCreateJobRequestV5, MessageDecodeError> decode_create_job_request_v5(
    std::string_view bytes);

}  // namespace tarnwick::protobuf_messages
