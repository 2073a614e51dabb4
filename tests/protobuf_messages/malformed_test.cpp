// Every kind of malformed buffer fails cleanly, with a description and the path of the failure.
#include <gtest/gtest.h>

#include <functional>

#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
namespace momo = autogen::momo;
using protobuf_messages::decode;
using protobuf_messages::MessageDecodeError;
using testing::Bytes;
using testing::cat;
using testing::delimited;
using testing::hex;
using testing::text_bytes;
using testing::varint;
using testing::varint_field;

using Decoder = std::function<std::expected<void, MessageDecodeError>(const Bytes&)>;

// decode<T> has another return type for each T. The lambda drops the decoded message and keeps the
// error, so that decoders of all message types fit into one table.
template <class T>
Decoder decoder() {
  return [](const Bytes& bytes) -> std::expected<void, MessageDecodeError> {
    auto decoded = decode<T>(bytes);
    // The error is passed on unchanged, so the path a row expects is exactly the one decode<T>
    // reported.
    if (!decoded) return std::unexpected(decoded.error());
    return {};
  };
}

// One row of the table: a buffer, the decoder to feed it to and the failure path it must give.
// Rows are independent of each other and may stand in any order.
struct Case {
  const char* name;
  Decoder decode;
  Bytes bytes;
  // Elements read Message.field, or just Message when the failure comes before a known field is
  // identified. For example, 80 alone is a cut-off key and gives DeleteJobRequest, while 08 80 has
  // a complete key and names the field.
  std::vector<std::string> path;  // innermost first
};

const Bytes kTenByteMinusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

// The rows go from broken varints, keys and groups through lengths and UTF-8 to wrong wire types.
// Unknown fields are checked too, but with no field to name, their path stops at the message. A
// failure inside a map adds two elements, the entry's key or value and then the map field itself.
// A oneof member is named like an ordinary field, as in CreateJobRequest.Interval.
std::vector<Case> cases() {
  // A valid letter followed by FF, a byte that occurs nowhere in UTF-8, so a check of the first
  // character alone would not find it.
  const Bytes bad_utf8 = {0x61, 0xFF};
  // Lengths are checked against the enclosing message, not the whole buffer. In the row "length
  // past the end of its message" the bytes are 0A 03 0A 04 61 61 61 61: the inner string claims
  // four bytes, and four do follow in the buffer, but just one lies inside the three-byte
  // component. Among the varint rows, the tenth byte may be at most 1, because nine bytes already
  // carry 63 of the 64 bits. In the group row, 2B opens group 5 and 34 closes group 6.
  return {
      {"truncated varint value",
       decoder<next::ProbeInfoRequest>(),
       {0x08, 0x80},
       {"ProbeInfoRequest.session_protocol_version"}},
      {"truncated key", decoder<next::DeleteJobRequest>(), {0x80}, {"DeleteJobRequest"}},
      {"varint of eleven bytes",
       decoder<next::ProbeInfoRequest>(),
       cat({Bytes{0x08}, Bytes(10, 0x80), Bytes{0x00}}),
       {"ProbeInfoRequest.session_protocol_version"}},
      {"tenth varint byte above 1",
       decoder<next::ProbeInfoRequest>(),
       cat({Bytes{0x08}, Bytes(9, 0xFF), Bytes{0x02}}),
       {"ProbeInfoRequest.session_protocol_version"}},
      {"key above 32 bits",
       decoder<next::DeleteJobRequest>(),
       cat({varint(std::uint64_t{1} << 32), Bytes{0x00}}),
       {"DeleteJobRequest"}},
      {"field number 0", decoder<next::DeleteJobRequest>(), {0x00, 0x00}, {"DeleteJobRequest"}},
      // Padded forms that protobuf's own parser refuses: refused before it sees them.
      {"key padded to six bytes",
       decoder<next::DeleteJobRequest>(),
       {0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01},
       {"DeleteJobRequest"}},
      {"length padded to six bytes",
       decoder<next::CreateJobRequest>(),
       {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       {"CreateJobRequest.sources"}},
      {"field number 0, length-delimited",
       decoder<momo::MomoMessage>(),
       {0x02, 0x00},
       {"MomoMessage"}},
      {"wire type 6", decoder<next::DeleteJobRequest>(), {0x0E}, {"DeleteJobRequest"}},
      {"wire type 7", decoder<next::CreateJobRequest>(), {0x0F, 0x00}, {"CreateJobRequest"}},
      {"stray end-group", decoder<next::DeleteAllJobsRequest>(), {0x2C}, {"DeleteAllJobsRequest"}},
      {"end-group of another number",
       decoder<next::TriggerJobRequest>(),
       {0x2B, 0x34},
       {"TriggerJobRequest"}},
      {"group without end",
       decoder<next::TriggerJobRequest>(),
       {0x2B, 0x08, 0x01},
       {"TriggerJobRequest"}},
      {"length past the end",
       decoder<next::CreateJobRequest>(),
       {0x0A, 0x05, 0x0A},
       {"CreateJobRequest.sources"}},
      {"length past the end of its message",
       decoder<next::CreateJobRequest>(),
       cat({delimited(1, Bytes{0x0A, 0x04, 0x61}), Bytes{0x61, 0x61, 0x61}}),
       {"Component.type", "CreateJobRequest.sources"}},
      {"unknown field length past the end",
       decoder<next::DeleteJobRequest>(),
       {0x12, 0x01},
       {"DeleteJobRequest"}},
      {"truncated 64-bit value",
       decoder<momo::NewChannelMessage>(),
       {0xA1, 0x01, 0x00, 0x00},
       {"NewChannelMessage.factor"}},
      {"truncated 32-bit value",
       decoder<next::DeleteJobRequest>(),
       {0x0D, 0x00},
       {"DeleteJobRequest"}},
      {"invalid UTF-8 in name",
       decoder<next::SensorDataMessage>(),
       delimited(5, bad_utf8),
       {"SensorDataMessage.name"}},
      {"invalid UTF-8 in a map key",
       decoder<next::SensorDataMessage>(),
       delimited(1, delimited(1, bad_utf8)),
       {"SensorDataMessage.settings.key", "SensorDataMessage.settings"}},
      {"invalid UTF-8 in a map value",
       decoder<next::CreateJobRequestV5>(),
       delimited(1, delimited(4, delimited(2, bad_utf8))),
       {"SensorDataMessage.passwords.value", "SensorDataMessage.passwords",
        "CreateJobRequestV5.data"}},
      {"invalid UTF-8 in a channel text",
       decoder<next::SensorDataMessage>(),
       delimited(3, cat({varint_field(1, 3), delimited(2, Bytes{0xC0, 0x80})})),
       {"SensorDataMessage.channels.value", "SensorDataMessage.channels"}},
      {"surrogate in a module string",
       decoder<momo::MomoMessage>(),
       delimited(5, delimited(3, Bytes{0xED, 0xA0, 0x80})),
       {"SensorResultMessage.message", "MomoMessage.sensor_result"}},
      {"length-delimited version",
       decoder<next::ProbeInfoRequest>(),
       {0x0A, 0x00},
       {"ProbeInfoRequest.session_protocol_version"}},
      {"varint for a string",
       decoder<next::SensorDataMessage>(),
       {0x28, 0x01},
       {"SensorDataMessage.name"}},
      {"varint for a message",
       decoder<next::CreateJobRequestV5>(),
       {0x08, 0x01},
       {"CreateJobRequestV5.data"}},
      {"varint for a oneof member",
       decoder<next::CreateJobRequest>(),
       {0x50, 0x01},
       {"CreateJobRequest.Interval"}},
      {"64-bit for a varint",
       decoder<next::TriggerIntervalSec>(),
       {0x09, 0, 0, 0, 0, 0, 0, 0, 0},
       {"TriggerIntervalSec.seconds"}},
      {"32-bit for a varint",
       decoder<next::TriggerInterval>(),
       {0x0D, 0, 0, 0, 0},
       {"TriggerInterval.milliseconds"}},
      {"start-group for a known field",
       decoder<next::TriggerAt>(),
       {0x0B, 0x0C},
       {"TriggerAt.offset"}},
      {"end-group for a known field", decoder<next::TriggerAt>(), {0x0C}, {"TriggerAt.offset"}},
      {"map key of the wrong wire type",
       decoder<next::SensorDataMessage>(),
       delimited(1, varint_field(1, 1)),
       {"SensorDataMessage.settings.key", "SensorDataMessage.settings"}},
      {"channel key as a string",
       decoder<next::SensorDataMessage>(),
       delimited(3, delimited(1, text_bytes("3"))),
       {"SensorDataMessage.channels.key", "SensorDataMessage.channels"}},
      {"truncated packed offsets",
       decoder<next::TriggerAt>(),
       {0x0A, 0x02, 0x3C, 0x80},
       {"TriggerAt.offset"}},
      {"double channel value as a varint",
       decoder<momo::MomoMessage>(),
       delimited(5, delimited(5, varint_field(5, 2))),
       {"ChannelInfo.double_value", "SensorResultMessage.channel", "MomoMessage.sensor_result"}},
      {"factor as a varint",
       decoder<momo::MomoMessage>(),
       delimited(7, Bytes{0xA0, 0x01, 0x00}),
       {"NewChannelMessage.factor", "MomoMessage.new_channel"}},
      {"unit field of the wrong wire type",
       decoder<momo::NewChannelMessage>(),
       delimited(6, Bytes{0x10, 0x01}),
       {"Unit.custom_unit", "NewChannelMessage.unit_info"}},
      {"setting kind as a varint", decoder<momo::Setting>(), {0xA8, 0x06, 0x00}, {"Setting.text"}},
      {"OAuth mode as a varint",
       decoder<momo::SettingKindOAuth>(),
       {0x08, 0x00},
       {"SettingKindOAuth.microsoft365"}},
      {"log severity as a string",
       decoder<momo::LogMessage>(),
       delimited(2, delimited(1, delimited(1, Bytes{}))),
       {"LogEntry.severity", "SensorLogMessage.log", "LogMessage.Sensor"}},
      {"description field nested deep",
       decoder<momo::MomoMessage>(),
       delimited(
           9, delimited(4, cat({delimited(1, text_bytes("g")),
                                delimited(2, delimited(2, delimited(1, delimited(6, {0x08}))))}))),
       {"Setting.max_length_in_metascan_table", "SettingGroupItem.setting", "SettingGroup.items",
        "ModuleInformationMessage.groups.value", "ModuleInformationMessage.groups",
        "MomoMessage.module_information"}},
  };
}

TEST(Malformed, EveryKindFailsWithDescriptionAndPath) {
  for (const Case& c : cases()) {
    // All rows share the assertions below, so the trace is what tells which row failed and with
    // which bytes.
    SCOPED_TRACE(std::string(c.name) + ": " + hex(c.bytes));
    auto result = c.decode(c.bytes);
    // This has to be an ASSERT: error() may be read only when there is no value. A row that
    // decodes therefore ends the test, and later rows are not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().description.empty());
    // Compares the whole path, including its order and length, so a missing or doubled level fails
    // as well.
    EXPECT_EQ(result.error().path, c.path) << result.error().display();
  }
}

TEST(Malformed, EveryPrefixOfAValidBufferFailsOrDecodes) {
  // Cutting a valid encoding anywhere must never crash; most cuts fail.
  momo::MomoMessage message;
  // Mixes a negative number, a text with a two-byte character and a fixed eight-byte double, so
  // that the cuts land inside differing kinds of values and at several nesting depths.
  auto& result = *message.mutable_sensor_result();
  result.set_sensor_id(-1);
  result.set_message("r\xC3\xA9sultat");
  auto& channel = *result.add_channel();
  channel.set_id(3);
  channel.set_double_value(2.5);
  const Bytes full = protobuf_messages::encode_to_vec(message);
  int failures = 0;
  // The bound leaves out the complete buffer, which would decode.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    // The span covers the first cut bytes without copying them, so the decoder is told that the
    // input ends there.
    if (!decode<momo::MomoMessage>(std::span(full.data(), cut))) ++failures;
  }
  // The message is a single outer field whose length covers everything after it, so any cut past
  // byte 0 leaves that field incomplete. Of the size() cuts, from 0 to size() - 1, one succeeds.
  EXPECT_EQ(failures, static_cast<int>(full.size()) - 1);  // only the empty prefix decodes
}

// The display text is the description followed by the path in its stored order, innermost first
// and joined by commas. The FF sits in field 5 of the message in field 1, hence name before data.
TEST(Malformed, DisplayNamesDescriptionAndPath) {
  auto result = decode<next::CreateJobRequestV5>(delimited(1, delimited(5, Bytes{0xFF})));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "invalid UTF-8 in a string field (at SensorDataMessage.name, "
            "CreateJobRequestV5.data)");
}

// The FF comes after the password's characters, so the decoder fails on the very value that holds
// them. A description that quoted the offending string would show it.
TEST(Malformed, ErrorsNeverQuoteTheInput) {
  const std::string secret = "hunter2-secret";
  auto result = decode<next::CreateJobRequestV5>(
      delimited(1, delimited(4, cat({delimited(1, text_bytes("pw")),
                                     delimited(2, cat({text_bytes(secret), Bytes{0xFF}}))}))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display().find(secret), std::string::npos);
  // The entry's key must stay out as well. The path still names the field, and "passwords" does
  // not contain "pw", so the search cannot match by accident.
  EXPECT_EQ(result.error().display().find("pw"), std::string::npos);
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
