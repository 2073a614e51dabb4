#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "protobuf_messages/compact_sensor_data.h"
#include "protobuf_messages/decode_error.h"

namespace tarnwick::protobuf_messages {

// Decodes a whole buffer exactly as decode<SensorDataMessage> does (the same buffers accepted, the
// same error for the others, the same content, unknown fields dropped) into the compact form.
std::expected<CompactSensorData, MessageDecodeError> decode_sensor_data(
    std::span<const std::uint8_t> bytes);

namespace detail {

// One occurrence of a SensorDataMessage in the plain form, into the builder; false as soon as the
// bytes leave that form (the builder then holds a part and must be reset).
bool plain_sensor_data(std::string_view bytes, SensorDataBuilder& builder);
// One occurrence of a SensorDataMessage that check_wire passed; unknown fields are skipped.
void checked_sensor_data(std::string_view bytes, SensorDataBuilder& builder);

}  // namespace detail

}  // namespace tarnwick::protobuf_messages
