#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "protobuf_messages/decode_error.h"
#include "protobuf_messages/wire_schema.h"

namespace tarnwick::protobuf_messages::detail {

inline constexpr int kRecursionLimit = 100;

struct CheckOutcome {
  bool saw_unknown = false;  // some field was skipped, so the parsed message must drop it
};

// Checks a whole buffer against the wire rules of a message type before protobuf parses it.
// Protobuf's own parser quietly keeps a known field of the wrong wire type as unknown, skips a
// map-entry key of the wrong wire type and accepts over-long varints; checking first gives
// exactly our rules and names the path of a failure.
// Protobuf sizes a buffer with an int, so every decode refuses a larger one before reading it.
inline std::expected<void, MessageDecodeError> check_size(const std::string& message_name,
                                                          std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(MessageDecodeError{"message larger than 2 GiB", {message_name}});
  }
  return {};
}

std::expected<CheckOutcome, MessageDecodeError> check_wire(const Schema& schema,
                                                           std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::protobuf_messages::detail
