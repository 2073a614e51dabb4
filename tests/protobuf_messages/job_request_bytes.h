#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire_bytes.h"

// A job request with every field of its sensor data in use (non-ASCII texts, a negative channel
// number, a long password) and an interval trigger, for the tests of the job-request decodes.
namespace tarnwick::protobuf_messages::testing {

inline Bytes text_entry(std::string_view key, std::string_view value) {
  return cat({delimited(1, text_bytes(key)), delimited(2, text_bytes(value))});
}

inline Bytes channel_entry(std::int64_t key, std::string_view value) {
  return cat({varint_field(1, static_cast<std::uint64_t>(key)), delimited(2, text_bytes(value))});
}

inline Bytes full_sensor_data() {
  Bytes data;
  for (int i = 0; i < 5; ++i) {
    data =
        cat({data,
             delimited(1, text_entry("key_" + std::to_string(i), "value é " + std::to_string(i)))});
  }
  return cat({data, delimited(2, text_entry("state", "kept")),
              delimited(3, channel_entry(1, "latency")), delimited(3, channel_entry(-7, "loss")),
              delimited(4, text_entry("password", std::string(344, 'P'))),
              delimited(5, text_bytes("Ping host"))});
}

inline Bytes full_request() {
  return cat({delimited(1, full_sensor_data()), delimited(10, varint_field(1, 60))});
}

}  // namespace tarnwick::protobuf_messages::testing
