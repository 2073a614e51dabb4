// The compact sensor data against the generated message it stands for.
#include "protobuf_messages/compact_sensor_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protobuf_messages/next.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
using protobuf_messages::CompactSensorData;

// Holds the cases that are easily lost: an empty key, empty values, a negative channel key, the
// largest int32 as a key, and a name that is not plain ASCII.
next::SensorDataMessage sample() {
  next::SensorDataMessage message;
  auto& settings = *message.mutable_settings();
  settings["host"] = "10.0.0.1";
  settings["sensorkind"] = "acme.ping.ping";
  settings[""] = "empty key";
  settings["empty value"] = "";
  (*message.mutable_persistent())["state"] = "kept";
  (*message.mutable_passwords())["password"] = "secret";
  (*message.mutable_passwords())["other"] = "";
  (*message.mutable_channels())[-7] = "loss";
  (*message.mutable_channels())[1] = "latency";
  (*message.mutable_channels())[2147483647] = "max";
  message.set_name("Ping é");
  return message;
}

next::SensorDataMessage decode_parts(const CompactSensorData& data) {
  // The encoder receives a bare pointer and no size, so the computed length must be exact. Too
  // small a length would let it write past the vector; too large a one would leave zero bytes at
  // the end, which read as the invalid field number 0.
  std::vector<std::uint8_t> bytes(protobuf_messages::sensor_data_encoded_len(data.parts()));
  protobuf_messages::encode_sensor_data(data.parts(), bytes.data());
  auto decoded = protobuf_messages::decode<next::SensorDataMessage>(bytes);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().display();
  return decoded.value_or(next::SensorDataMessage{});
}

TEST(CompactSensorData, RoundTripsThroughTheMessageAndTheEncoding) {
  // The default message covers the case of empty maps and a length of 0.
  const next::SensorDataMessage messages[] = {next::SensorDataMessage{}, sample()};
  for (const auto& message : messages) {
    const CompactSensorData data = CompactSensorData::from_message(message);
    EXPECT_EQ(data.to_message(), message);
    EXPECT_EQ(decode_parts(data), message);
    EXPECT_EQ(data.debug(), protobuf_messages::debug_string(message));
  }
}

TEST(CompactSensorData, FindsEveryKeyOfEachMap) {
  next::SensorDataMessage message = sample();
  // The values differ from key to key (setting_3 has "21"), so a lookup that lands on a neighbour
  // is noticed.
  for (int i = 0; i < 1000; ++i) {
    (*message.mutable_settings())["setting_" + std::to_string(i)] = std::to_string(i * 7);
  }
  const CompactSensorData data = CompactSensorData::from_message(message);
  ASSERT_EQ(data.settings().size(), message.settings().size());
  for (const auto& [key, value] : message.settings()) EXPECT_EQ(data.find_setting(key), value);
  // One past the last key that was added, and an extension of the existing "setting_100".
  EXPECT_EQ(data.find_setting("setting_1000"), std::nullopt);
  EXPECT_EQ(data.find_setting("state"), std::nullopt);  // a persistent key only
  EXPECT_EQ(data.find_persistent("state"), "kept");
  EXPECT_EQ(data.find_password("password"), "secret");
  EXPECT_EQ(data.find_password("other"), "");
  EXPECT_EQ(data.find_password("host"), std::nullopt);
}

TEST(CompactSensorData, EqualityTreatsMapsAsSets) {
  next::SensorDataMessage forward;
  next::SensorDataMessage backward;
  // Both get the keys k0 to k49, one counting up and the other down, so just the order of
  // insertion differs.
  for (int i = 0; i < 50; ++i) {
    (*forward.mutable_settings())["k" + std::to_string(i)] = "v";
    (*backward.mutable_settings())["k" + std::to_string(49 - i)] = "v";
  }
  EXPECT_EQ(CompactSensorData::from_message(forward), CompactSensorData::from_message(backward));
  (*backward.mutable_settings())["k3"] = "changed";
  // The sizes and keys still match; one value is enough to make them unequal.
  EXPECT_NE(CompactSensorData::from_message(forward), CompactSensorData::from_message(backward));
  // The same entry in another map is another value.
  next::SensorDataMessage as_setting;
  (*as_setting.mutable_settings())["k"] = "v";
  next::SensorDataMessage as_password;
  (*as_password.mutable_passwords())["k"] = "v";
  EXPECT_NE(CompactSensorData::from_message(as_setting),
            CompactSensorData::from_message(as_password));
}

TEST(CompactSensorData, CopiesOwnTheirBytesAndMovesEmptyTheSource) {
  // Kept on the heap so that it can be destroyed while the copies live on.
  auto original = std::make_unique<CompactSensorData>(CompactSensorData::from_message(sample()));
  CompactSensorData copy = *original;
  // Starts out empty to go through copy assignment, where the line above uses the copy
  // constructor.
  CompactSensorData assigned;
  assigned = copy;
  original.reset();  // the copies must not borrow from it
  EXPECT_EQ(copy.to_message(), sample());
  EXPECT_EQ(assigned.to_message(), sample());
  EXPECT_EQ(copy.find_setting("host"), "10.0.0.1");

  CompactSensorData moved = std::move(copy);
  EXPECT_EQ(moved.to_message(), sample());
  EXPECT_EQ(copy, CompactSensorData{});  // NOLINT(bugprone-use-after-move): moved-from is empty
  // Lookups on the moved-from object must work and find nothing, not reach for bytes it gave away.
  EXPECT_EQ(copy.find_setting("host"), std::nullopt);
  // Move assignment into an object that already owns content, unlike the move construction above.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.to_message(), sample());
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
