// The job data message that carries one plug-in result to the core.
#include <gtest/gtest.h>

#include "protobuf_messages/next.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
namespace momo = autogen::momo;
using protobuf_messages::decode;
using protobuf_messages::encode_to_vec;
using testing::Bytes;
using testing::cat;
using testing::delimited;
using testing::hex;
using testing::text_bytes;
using testing::varint_field;

TEST(JobData, DefaultIsEmpty) { EXPECT_TRUE(encode_to_vec(next::JobDataMessage()).empty()); }

// 2a is field 5 with a length (5 * 8 + 2 = 42), 04 the length, then 10 07 for check_id in field 2
// and 18 01 for success in field 3.
TEST(JobData, CheckResult) {
  next::JobDataMessage message;
  message.mutable_check_result()->set_check_id(7);
  message.mutable_check_result()->set_success(true);
  EXPECT_EQ(hex(encode_to_vec(message)), "2a 04 10 07 18 01");
  next::JobDataMessage empty_check;
  // Touching the member selects it in the oneof, so its key and a length of 0 are written although
  // nothing inside is set.
  empty_check.mutable_check_result();
  EXPECT_EQ(hex(encode_to_vec(empty_check)), "2a 00");
}

TEST(JobData, ChannelDefinition) {
  next::JobDataMessage message;
  // An empty list element must survive as 12 00, otherwise the number of channels would change on
  // the way.
  message.mutable_channel_definitions()->add_new_channels();
  EXPECT_EQ(hex(encode_to_vec(message)), "32 02 12 00");
  next::JobDataMessage named;
  named.mutable_channel_definitions()->add_new_channels()->set_name("cpu");
  EXPECT_EQ(hex(encode_to_vec(named)), "32 07 12 05 1a 03 63 70 75");
  next::JobDataMessage empty_definitions;
  empty_definitions.mutable_channel_definitions();
  EXPECT_EQ(hex(encode_to_vec(empty_definitions)), "32 00");
}

TEST(JobData, SensorResultWithTime) {
  next::JobDataMessage message;
  message.set_time("2023-11-14T22:13:20+00:00");
  auto& result = *message.mutable_sensor_result();
  result.set_sensor_id(3);
  result.set_timestamp(1700000000000);
  const Bytes encoded = encode_to_vec(message);
  const Bytes result_bytes = encode_to_vec(result);
  // The inner bytes come from the encoder itself, so this pins the envelope alone: the time under
  // key 0A with length 0x19, 25 characters, and then the result under field 3.
  EXPECT_EQ(hex(encoded), hex(cat({Bytes{0x0A, 0x19}, text_bytes("2023-11-14T22:13:20+00:00"),
                                   delimited(3, result_bytes)})));
}

// The nine bytes are response 2, sensor_id 12, message "x" and error_code 103 (0x67). The false
// flag and the timestamp 0 are set explicitly but equal their defaults, so they leave no bytes.
TEST(JobData, ErrorResultOfTheMomoSource) {
  next::JobDataMessage message;
  auto& result = *message.mutable_sensor_result();
  result.set_response(2);
  result.set_sensor_id(12);
  result.set_message("x");
  result.set_error_code(103);
  result.set_change_notification(false);
  result.set_timestamp(0);
  EXPECT_EQ(hex(encode_to_vec(message)), "1a 09 08 02 10 0c 1a 01 78 20 67");
}

// The members share one oneof, so each mutable call drops the member before it, and the encoding
// holds just the newest: 22 is field 4, 3a field 7 and 42 field 8.
TEST(JobData, EveryResultMemberUnderItsTag) {
  next::JobDataMessage message;
  message.mutable_meta_result()->set_sensor_id(1);
  EXPECT_EQ(hex(encode_to_vec(message)), "22 02 18 01");
  message.mutable_persistent_data()->set_key("k");
  EXPECT_EQ(hex(encode_to_vec(message)), "3a 03 12 01 6b");
  message.mutable_meta_progress()->set_percent(50);
  EXPECT_EQ(hex(encode_to_vec(message)), "42 02 18 32");
}

TEST(JobData, MemberAndChannelDefinitionsInEitherOrderDecodeAlike) {
  // The layout writes tag 7 before tag 6; this encoder writes them in ascending order. A reader
  // sees the same message either way.
  next::JobDataMessage message;
  message.mutable_persistent_data()->set_sensor_id(4);
  message.mutable_channel_definitions();
  const Bytes member_first = cat({delimited(7, varint_field(1, 4)), delimited(6, {})});
  auto from_layout = decode<next::JobDataMessage>(member_first);
  ASSERT_TRUE(from_layout);
  EXPECT_EQ(*from_layout, message);
  auto from_ours = decode<next::JobDataMessage>(encode_to_vec(message));
  ASSERT_TRUE(from_ours);
  EXPECT_EQ(*from_ours, message);
  // The same fields in another order take the same room: 3a 02 08 04 and 32 00 make six bytes
  // either way.
  EXPECT_EQ(encode_to_vec(message).size(), member_first.size());
}

// Fills the nested maps with one entry for each shape a value can take, among them a typed value
// and an entry with no member chosen (keys 5 and 8). Message equality counts presence, so a member
// lost in transit would fail the comparison.
TEST(JobData, EntriesLayoutRoundTrips) {
  next::JobDataMessage message;
  auto& values = *(*message.mutable_entries())["a"].mutable_values();
  values.set_text("t");
  (*values.mutable_values())[1].mutable_typed()->set_real(0.0);
  (*values.mutable_values())[2].mutable_typed()->set_integer(-3);
  (*values.mutable_values())[3].mutable_typed()->set_other_integer(3);
  (*values.mutable_values())[4].mutable_typed()->set_text("x");
  (*values.mutable_values())[5].mutable_typed();
  (*values.mutable_values())[6].mutable_flag()->mutable_first();
  (*values.mutable_values())[7].mutable_flag()->mutable_second();
  (*values.mutable_values())[8];
  (*message.mutable_entries())["b"].mutable_status()->mutable_ok();
  (*message.mutable_entries())["c"].mutable_status()->mutable_error()->set_message("m");
  (*message.mutable_entries())["d"];
  // The table's keys are signed numbers; -1 checks that a negative key comes back unchanged.
  auto& table = (*message.mutable_channel_definitions()->mutable_tables())["t"];
  (*table.mutable_entries())[-1].set_text("minus");
  (*table.mutable_entries())[2].set_number(5);
  auto back = decode<next::JobDataMessage>(encode_to_vec(message));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message);

  // A set real of 0.0 still carries its eight bytes; a flag member is its key and length 0.
  next::TypedValue zero;
  zero.set_real(0.0);
  EXPECT_EQ(hex(encode_to_vec(zero)), "09 00 00 00 00 00 00 00 00");
  next::FlagValue flag;
  flag.mutable_second();
  EXPECT_EQ(hex(encode_to_vec(flag)), "12 00");
  // With no member chosen nothing is written, which is how a reader tells this from the real 0.0
  // above.
  EXPECT_TRUE(encode_to_vec(next::TypedValue()).empty());
}

// The input is 12 02 08 09: field 2, two bytes, key 9. The missing value must not make the reader
// drop the entry.
TEST(JobData, EntryValueWithoutMemberReadsAsDefault) {
  // An entry holding only its key: the value is the message with no member.
  auto values = decode<next::EntryValues>(delimited(2, varint_field(1, 9)));
  ASSERT_TRUE(values);
  // The count is asserted first because at() needs the key to be present.
  ASSERT_EQ(values->values().count(9), 1u);
  EXPECT_EQ(values->values().at(9).value_case(), next::EntryValue::VALUE_NOT_SET);
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
