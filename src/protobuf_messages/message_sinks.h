#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "next.pb.h"
#include "protobuf_messages/wire_fields.h"

namespace tarnwick::protobuf_messages::detail {

// Where the readers of wire_fields.h put what they read when they fill the generated messages.

// Fills a SensorDataMessage.
class SensorDataMessageSink {
 public:
  explicit SensorDataMessageSink(autogen::next::SensorDataMessage& target) : target_(target) {}

  void text(TextMap which, std::string_view key, std::string_view value) {
    auto& map = which == TextMap::Settings     ? *target_.mutable_settings()
                : which == TextMap::Persistent ? *target_.mutable_persistent()
                                               : *target_.mutable_passwords();
    // Key and value are built in place in the new node; only a repeated key assigns.
    auto [in_map, inserted] = map.try_emplace(key, value);
    if (!inserted) in_map->second.assign(value.data(), value.size());
  }

  void channel(std::int32_t number, std::string_view text) {
    auto [in_map, inserted] = target_.mutable_channels()->try_emplace(number, text);
    if (!inserted) in_map->second.assign(text.data(), text.size());
  }

  void name(std::string_view name) { target_.mutable_name()->assign(name.data(), name.size()); }

 private:
  autogen::next::SensorDataMessage& target_;
};

// Fills a CreateJobRequestV5.
class JobRequestMessageSink {
 public:
  explicit JobRequestMessageSink(autogen::next::CreateJobRequestV5& target) : target_(target) {}

  SensorDataMessageSink data() { return SensorDataMessageSink(*target_.mutable_data()); }
  auto interval() {
    return [&interval = *target_.mutable_interval()](std::uint64_t seconds) {
      interval.set_seconds(seconds);
    };
  }
  void singleshot() { target_.mutable_singleshot(); }
  auto at() {
    return [&at = *target_.mutable_at()](std::uint32_t offset) { at.add_offset(offset); };
  }

 private:
  autogen::next::CreateJobRequestV5& target_;
};

}  // namespace tarnwick::protobuf_messages::detail
