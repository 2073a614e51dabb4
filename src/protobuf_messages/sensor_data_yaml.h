#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "next.pb.h"

namespace tarnwick::protobuf_messages {

// Why YAML sensor data was refused. The description names keys of the record but never a value:
// sensor settings may hold secrets.
struct SensorDataYamlError {
  std::string description;

  std::string display() const { return "Invalid YAML sensor data (" + description + ")"; }
};

// Reads the YAML form of SensorDataMessage, the config text of a protocol-4 create request: one
// document holding a mapping with the optional keys `settings`, `persistent` and `passwords`
// (mappings of text to text), `channels` (a mapping of 32-bit integer to text) and `name` (a
// text). Other keys are skipped with their values. A key given twice in any of these mappings,
// a value of the wrong shape (a null included), a channel key that is not a plain integer in the
// 32-bit range, and anything but exactly one document holding a mapping are refused.
std::expected<autogen::next::SensorDataMessage, SensorDataYamlError> sensor_data_from_yaml(
    std::string_view text);

}  // namespace tarnwick::protobuf_messages
