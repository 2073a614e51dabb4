/*
 * Builds messages in memory and pins, character for character, the text that debug_string makes of
 * them, so a change in spacing, field order or quoting shows up here. Two kinds of check stand
 * side by side: comparison with the exact text, and searches which prove that passwords,
 * persistent data and component configs stay out of it. The last test also takes messages through
 * GoogleTest's PrintToString, the way a failed assertion prints its operands.
 */
#include "protobuf_messages/debug_string.h"

#include <gtest/gtest.h>

#include <limits>

#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
namespace momo = autogen::momo;
using protobuf_messages::debug_string;

// Keys go in as kind, host and as 3, -1, but come out as host, kind and -1, 3. Text keys are
// sorted alphabetically and numbers by value, so the output does not depend on the map's own
// iteration order.
TEST(DebugString, SensorDataShowsSettingsChannelsAndNameOnly) {
  next::SensorDataMessage data;
  (*data.mutable_settings())["kind"] = "acme.net.ping";
  (*data.mutable_settings())["host"] = "10.0.0.1";
  (*data.mutable_channels())[3] = "cpu";
  (*data.mutable_channels())[-1] = "neg";
  (*data.mutable_persistent())["cursor"] = "persistent-secret";
  (*data.mutable_passwords())["password"] = "password-secret";
  data.set_name("ping");
  const std::string text = debug_string(data);
  EXPECT_EQ(text,
            "SensorDataMessage { settings: {\"host\": \"10.0.0.1\", \"kind\": \"acme.net.ping\"}, "
            "channels: {-1: \"neg\", 3: \"cpu\"}, name: \"ping\" }");
  // The searches cover field names as well as values: a hidden field is not shown as empty or
  // masked, its name is missing too.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("persistent"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
}

TEST(DebugString, CreateJobRequestHidesSourceConfig) {
  next::CreateJobRequest request;
  auto& source = *request.add_sources();
  source.set_type("sensor");
  source.set_config("passwords: {pw: config-secret}");
  source.set_id("s1");
  auto& step = *request.add_steps();
  step.mutable_component()->set_config("step-secret");
  // A nested step with no component must read None, while its parent reads Some because
  // mutable_component created one there.
  step.add_steps();
  request.mutable_interval()->set_milliseconds(60000);
  const std::string text = debug_string(request);
  EXPECT_EQ(text,
            "CreateJobRequest { sources: [Component { type: \"sensor\", id: \"s1\" }], "
            "steps: [Step { component: Some(Component { type: \"\", id: \"\" }), "
            "steps: [Step { component: None, steps: [] }] }], "
            "trigger: Some(Interval(TriggerInterval { milliseconds: 60000 })) }");
  // Both configs contain this word, so one search covers the source at the top and the component
  // inside the step.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(DebugString, V5RequestWithDataAndTriggers) {
  next::CreateJobRequestV5 request;
  EXPECT_EQ(debug_string(request), "CreateJobRequestV5 { data: None, trigger: None }");
  (*request.mutable_data()->mutable_passwords())["pw"] = "encrypted";
  request.mutable_singleshot();
  EXPECT_EQ(debug_string(request),
            "CreateJobRequestV5 { data: Some(SensorDataMessage { settings: {}, channels: {}, "
            "name: \"\" }), trigger: Some(SingleShot(TriggerSingleShot)) }");
  // The trigger is a oneof, so the first mutable_at drops the single shot set above. The second
  // call returns the same TriggerAt, and the offsets gather as 3600, 7200.
  request.mutable_at()->add_offset(3600);
  request.mutable_at()->add_offset(7200);
  EXPECT_NE(debug_string(request).find("trigger: Some(At(TriggerAt { offset: [3600, 7200] }))"),
            std::string::npos);
}

TEST(DebugString, FieldlessMessagesShowTheirName) {
  EXPECT_EQ(debug_string(next::DeleteJobRequest()), "DeleteJobRequest");
  EXPECT_EQ(debug_string(next::TriggerJobRequest()), "TriggerJobRequest");
  next::TriggerJobResponse reply;
  reply.mutable_ok();
  EXPECT_EQ(debug_string(reply), "TriggerJobResponse { result: Some(ok(Acknowledgement)) }");
}

TEST(DebugString, StringsAreQuotedWithEscapes) {
  momo::LogEntry entry;
  // The length must be given, since a plain literal would end at the NUL: 17 bytes, with é
  // counting as two.
  entry.set_message(std::string("a\"b\\c\nd\te\r\x01\x7f\0f é", 17));
  entry.set_severity(momo::Warning);
  EXPECT_EQ(
      debug_string(entry),
      "LogEntry { severity: Warning, message: \"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\\0f é\" }");
  // The enum has no name for 12, so the bare number is printed instead.
  entry.set_severity(static_cast<momo::Severity>(12));
  entry.set_message("\xff");  // only a value built in memory can hold this
  EXPECT_EQ(debug_string(entry), "LogEntry { severity: 12, message: \"\\xff\" }");
}

TEST(DebugString, NumbersBytesAndOneofScalars) {
  momo::ChannelInfo channel;
  channel.set_id(-4);
  channel.set_double_value(2.5);
  EXPECT_EQ(debug_string(channel), "ChannelInfo { id: -4, kind: Some(double_value(2.5)) }");
  channel.set_double_value(1.0);
  EXPECT_EQ(debug_string(channel), "ChannelInfo { id: -4, kind: Some(double_value(1.0)) }");
  channel.set_double_value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(debug_string(channel), "ChannelInfo { id: -4, kind: Some(double_value(NaN)) }");
  // Setting this member drops double_value. The value is 2^64 - 1, which would read -1 if it
  // passed through a signed type.
  channel.set_uint64_value(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(debug_string(channel),
            "ChannelInfo { id: -4, kind: Some(uint64_value(18446744073709551615)) }");

  next::PackedElement element;
  element.set_job_id(7);
  // The first byte is NUL, so the length 3 is needed here as well.
  element.set_payload(std::string("\x00\x01\xff", 3));
  EXPECT_EQ(debug_string(element), "PackedElement { job_id: 7, payload: [0, 1, 255] }");
}

// The unset map is still shown, as {}, while the unset message field reads None. The result comes
// before channel_definitions.
TEST(DebugString, JobDataFollowsDeclarationOrder) {
  next::JobDataMessage message;
  message.set_time("2023-11-14T22:13:20+00:00");
  message.mutable_check_result()->set_check_id(7);
  message.mutable_check_result()->set_success(true);
  EXPECT_EQ(debug_string(message),
            "JobDataMessage { time: \"2023-11-14T22:13:20+00:00\", entries: {}, "
            "result: Some(check_result(CheckResultMessage { check_id: 7, success: true })), "
            "channel_definitions: None }");
}

TEST(DebugString, MomoMessageKinds) {
  momo::MomoMessage message;
  EXPECT_EQ(debug_string(message), "MomoMessage { kind: None }");
  auto& log = *message.mutable_log()->mutable_sensor();
  log.set_sensor_id(3);
  log.mutable_log()->set_severity(momo::Info);
  log.mutable_log()->set_message("hi");
  EXPECT_EQ(debug_string(message),
            "MomoMessage { kind: Some(log(LogMessage { context: Some(Sensor(SensorLogMessage { "
            "log: Some(LogEntry { severity: Info, message: \"hi\" }), sensor_id: 3 })) })) }");
}

TEST(DebugString, MapsOfMessagesAndPrintTo) {
  momo::MetaResultEntry entry;
  (*entry.mutable_meta_data())["b"] = "2";
  (*entry.mutable_meta_data())["a"] = "1";
  EXPECT_EQ(debug_string(entry),
            "MetaResultEntry { meta_data: {\"a\": \"1\", \"b\": \"2\"}, meta_sensor_name: \"\" }");
  next::ModulesResponse modules;
  (*modules.mutable_modules())["x.y"] = 4;
  EXPECT_EQ(::testing::PrintToString(modules), "ModulesResponse { modules: {\"x.y\": 4} }");
  next::SensorDataMessage data;
  (*data.mutable_passwords())["pw"] = "printed-secret";
  // Failed comparisons of messages print them this way, so a password must not reach the test log
  // by this route either.
  EXPECT_EQ(::testing::PrintToString(data).find("printed-secret"), std::string::npos);
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
