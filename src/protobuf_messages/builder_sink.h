#pragma once

#include <cstdint>
#include <string_view>

#include "protobuf_messages/compact_sensor_data.h"
#include "protobuf_messages/wire_fields.h"

namespace tarnwick::protobuf_messages::detail {

// Where the sensor-data readers of wire_fields.h put what they read for the compact form.
class BuilderSink {
 public:
  explicit BuilderSink(SensorDataBuilder& builder) : builder_(builder) {}

  void text(TextMap which, std::string_view key, std::string_view value) {
    builder_.add_text(builder_map(which), key, value);
  }
  void channel(std::int32_t number, std::string_view text) { builder_.add_channel(number, text); }
  void name(std::string_view name) { builder_.set_name(name); }

 private:
  using Map = SensorDataBuilder::Map;

  static constexpr Map builder_map(TextMap which) {
    switch (which) {
      case TextMap::Settings:
        return Map::Settings;
      case TextMap::Persistent:
        return Map::Persistent;
      case TextMap::Passwords:
        break;
    }
    // Passwords reaches this return through its break, which also gives the function a result for
    // a value outside the enumerators.
    return Map::Passwords;
  }

  SensorDataBuilder& builder_;
};

}  // namespace tarnwick::protobuf_messages::detail
