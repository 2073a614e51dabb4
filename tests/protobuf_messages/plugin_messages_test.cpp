// The messages a module sends: MomoMessage and its kinds, including the channel definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "protobuf_messages/momo.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace momo = autogen::momo;
using protobuf_messages::decode;
using protobuf_messages::encode_to_vec;
using testing::Bytes;
using testing::cat;
using testing::delimited;
using testing::hex;
using testing::text_bytes;
using testing::varint;
using testing::varint_field;

// Builds a field of wire type 1: the key, then the eight bytes of the double, lowest first.
// Shifting the copied bits, rather than copying memory into the output, keeps the order the same
// on any host. Field 5 gets the key (5 << 3) | 1 = 0x29.
Bytes fixed64_field(std::uint32_t number, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Bytes out = varint((std::uint64_t{number} << 3) | 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

// An empty span may carry a null pointer, so the decoder has to succeed on length zero without
// touching the data.
TEST(PluginMessages, EmptyBufferHasNoKindAndIsNeverRead) {
  auto message = decode<momo::MomoMessage>(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(nullptr), std::size_t{0}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind_case(), momo::MomoMessage::KIND_NOT_SET);
}

TEST(PluginMessages, UnlistedTagsAreSkipped) {
  // The skipped fields mix varints with length-delimited values, one of them empty, and tag 300
  // needs a two-byte key. Each must be stepped over by its exact size, or the next key would be
  // read from the wrong place.
  const Bytes buffer = cat({varint_field(1, 1), delimited(2, text_bytes("x")), varint_field(4, 5),
                            delimited(12, {}), varint_field(300, 1)});
  auto message = decode<momo::MomoMessage>(buffer);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind_case(), momo::MomoMessage::KIND_NOT_SET);
}

// The kinds form a oneof: reading field 11 drops the sensor result that field 5 had set, so only
// the last kind on the wire is left.
TEST(PluginMessages, LaterKindReplacesEarlierOne) {
  auto message = decode<momo::MomoMessage>(
      cat({delimited(5, varint_field(2, 1)), delimited(11, varint_field(2, 7))}));
  ASSERT_TRUE(message);
  ASSERT_EQ(message->kind_case(), momo::MomoMessage::kCheckResult);
  EXPECT_EQ(message->check_result().check_id(), 7);
}

// The same oneof member twice is merged, not replaced. A scalar changes only if the later part
// holds it, so sensor_id goes from 4 to 9 while response and message stay, and repeated channels
// are appended in wire order.
TEST(PluginMessages, TwoSensorResultsMerge) {
  const Bytes first = cat({varint_field(1, 1), varint_field(2, 4), delimited(3, text_bytes("a")),
                           delimited(5, varint_field(1, 1))});
  const Bytes second = cat({varint_field(2, 9), delimited(5, varint_field(1, 2))});
  auto message = decode<momo::MomoMessage>(cat({delimited(5, first), delimited(5, second)}));
  ASSERT_TRUE(message);
  const momo::SensorResultMessage& result = message->sensor_result();
  EXPECT_EQ(result.response(), 1);
  EXPECT_EQ(result.sensor_id(), 9);
  EXPECT_EQ(result.message(), "a");
  ASSERT_EQ(result.channel_size(), 2);
  EXPECT_EQ(result.channel(0).id(), 1);
  EXPECT_EQ(result.channel(1).id(), 2);
}

TEST(PluginMessages, ChannelValueOneofTakesTheLaterMember) {
  auto channel = decode<momo::ChannelInfo>(cat({varint_field(3, 7), fixed64_field(5, 2.5)}));
  ASSERT_TRUE(channel);
  ASSERT_EQ(channel->kind_case(), momo::ChannelInfo::kDoubleValue);
  EXPECT_EQ(channel->double_value(), 2.5);
}

// An unset oneof adds no bytes, and a channel without an id either encodes to nothing at all.
TEST(PluginMessages, ChannelWithoutValueWritesOnlyItsId) {
  auto channel = decode<momo::ChannelInfo>(varint_field(1, 3));
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->kind_case(), momo::ChannelInfo::KIND_NOT_SET);
  EXPECT_EQ(hex(encode_to_vec(*channel)), "08 03");
  EXPECT_TRUE(encode_to_vec(momo::ChannelInfo()).empty());
}

// Members of a oneof have presence, so a zero must be written or the reader could not tell which
// member was set. Each setter also clears the member before it, which is why every expected text
// holds a single field: keys 0x18, 0x20 and 0x29 for fields 3, 4 and 5.
TEST(PluginMessages, SetChannelValueOfZeroIsWritten) {
  momo::ChannelInfo channel;
  channel.set_int64_value(0);
  EXPECT_EQ(hex(encode_to_vec(channel)), "18 00");
  channel.set_uint64_value(0);
  EXPECT_EQ(hex(encode_to_vec(channel)), "20 00");
  channel.set_double_value(0.0);
  EXPECT_EQ(hex(encode_to_vec(channel)), "29 00 00 00 00 00 00 00 00");
}

// An int32 is read from the low 32 bits of the varint, so the five-byte 0xFFFFFFFF and the
// ten-byte sign-extended form both give -1. The encoder writes only the ten-byte form, so the
// short one does not come back byte for byte.
TEST(PluginMessages, Int32AcceptsTenByteAndFiveByteMinusOne) {
  for (const Bytes& minus_one : {varint(0xFFFFFFFFFFFFFFFFULL), varint(0xFFFFFFFFULL)}) {
    SCOPED_TRACE(hex(minus_one));
    auto result = decode<momo::SensorResultMessage>(cat({varint(2 << 3), minus_one}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sensor_id(), -1);
  }
  momo::SensorResultMessage result;
  result.set_sensor_id(-1);
  EXPECT_EQ(hex(encode_to_vec(result)), "10 ff ff ff ff ff ff ff ff ff 01");
}

// The same 0xFFFFFFFF that reads as -1 in SensorResultMessage must stay 4294967295 here, because
// this sensor_id is a uint32.
TEST(PluginMessages, SensorLogIdIsUnsigned) {
  auto log = decode<momo::SensorLogMessage>(varint_field(2, 0xFFFFFFFFULL));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->sensor_id(), 4294967295u);
}

// The nesting from the outside in is log (8), runtime (1), log entry (1). The severity is kept as
// the plain number 12, neither refused nor reset to a default, and is written again as 08 0c.
TEST(PluginMessages, UnknownSeverityKeepsItsNumber) {
  auto message = decode<momo::MomoMessage>(delimited(
      8, delimited(1, delimited(1, cat({varint_field(1, 12), delimited(2, text_bytes("line"))})))));
  ASSERT_TRUE(message);
  const momo::LogEntry& entry = message->log().runtime().log();
  EXPECT_EQ(static_cast<int>(entry.severity()), 12);
  EXPECT_EQ(entry.message(), "line");
  EXPECT_EQ(hex(encode_to_vec(entry)), "08 0c 12 04 6c 69 6e 65");
}

// An empty field 8 still selects the log kind but leaves its context unset. In the second buffer
// the sensor context is present with sensor_id 3 and no entry, so callers must check has_log
// before they treat the entry as sent.
TEST(PluginMessages, LogWithoutContextOrEntryDecodes) {
  auto no_context = decode<momo::MomoMessage>(delimited(8, {}));
  ASSERT_TRUE(no_context);
  EXPECT_EQ(no_context->log().context_case(), momo::LogMessage::CONTEXT_NOT_SET);
  auto no_entry = decode<momo::MomoMessage>(delimited(8, delimited(2, varint_field(2, 3))));
  ASSERT_TRUE(no_entry);
  EXPECT_FALSE(no_entry->log().sensor().has_log());
  EXPECT_EQ(no_entry->log().sensor().sensor_id(), 3u);
}

// Tag 1 is no field of this message. Its 99 is missing from the bytes written afterwards, so a
// skipped field is dropped, not carried through a decode and encode.
TEST(PluginMessages, CheckResultSkipsTagOne) {
  auto check = decode<momo::CheckResultMessage>(
      cat({varint_field(1, 99), varint_field(2, 7), varint_field(3, 1)}));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->check_id(), 7);
  EXPECT_TRUE(check->success());
  EXPECT_EQ(hex(encode_to_vec(*check)), "10 07 18 01");
}

TEST(PluginMessages, BoolReadsAnyNonZeroAsTrue) {
  // 0x100000000 has only bit 32 set. Cutting the varint to 32 bits before comparing it with zero
  // would wrongly give false.
  auto check = decode<momo::CheckResultMessage>(varint_field(3, 0x100000000ULL));
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->success());
}

TEST(PluginMessages, MetaResultEntriesKeepOrderAndMapRules) {
  // The key "k" appears twice in one map, and the later value "v2" wins. The entries themselves
  // are a repeated field: they keep their wire order, and the empty third one still counts as an
  // element.
  const Bytes entry1 =
      cat({delimited(1, cat({delimited(1, text_bytes("k")), delimited(2, text_bytes("v1"))})),
           delimited(1, cat({delimited(1, text_bytes("k")), delimited(2, text_bytes("v2"))})),
           delimited(2, text_bytes("#:first"))});
  const Bytes entry2 = delimited(2, text_bytes("second"));
  auto result = decode<momo::MetaResultMessage>(
      cat({varint_field(3, 5), delimited(5, entry1), delimited(5, entry2), delimited(5, {})}));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->entries_size(), 3);
  EXPECT_EQ(result->entries(0).meta_data().at("k"), "v2");
  EXPECT_EQ(result->entries(0).meta_sensor_name(), "#:first");
  EXPECT_EQ(result->entries(1).meta_sensor_name(), "second");
  EXPECT_EQ(result->entries(2).meta_sensor_name(), "");
  // Every element is written, even an all-default one.
  auto again = decode<momo::MetaResultMessage>(encode_to_vec(*result));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries_size(), 3);
}

TEST(PluginMessages, NewChannelWithSensorIdAndName) {
  auto channel =
      decode<momo::NewChannelMessage>(cat({varint_field(1, 4), delimited(3, text_bytes("cpu"))}));
  ASSERT_TRUE(channel);
  momo::NewChannelMessage expected;
  expected.set_sensor_id(4);
  expected.set_name("cpu");
  EXPECT_EQ(*channel, expected);
  EXPECT_FALSE(channel->has_unit_info());
}

// Both keys take two bytes: 21 << 3 = 168 is a8 01 and 22 << 3 = 176 is b0 01. Only the second may
// set the flag, and only it is written back.
TEST(PluginMessages, NewChannelSkipsTag21AndReadsTag22) {
  const Bytes buffer = cat({varint_field(21, 1), varint_field(22, 1)});
  EXPECT_EQ(hex(buffer), "a8 01 01 b0 01 01");
  auto channel = decode<momo::NewChannelMessage>(buffer);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->value_lookup_is_external());
  EXPECT_EQ(hex(encode_to_vec(*channel)), "b0 01 01");
}

// A singular submessage sent in two parts is merged field by field, so the second part adds
// custom_unit without resetting kind.
TEST(PluginMessages, TwoUnitInfosMerge) {
  auto channel = decode<momo::NewChannelMessage>(
      cat({delimited(6, varint_field(1, 3)), delimited(6, delimited(2, text_bytes("m")))}));
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->unit_info().kind(), 3);
  EXPECT_EQ(channel->unit_info().custom_unit(), "m");
}

// Calling mutable_unit_info is enough to make the submessage present. It is then written with
// length zero, unlike a scalar at its default.
TEST(PluginMessages, PresentDefaultUnitIsWrittenEmpty) {
  momo::NewChannelMessage channel;
  channel.mutable_unit_info();
  EXPECT_EQ(hex(encode_to_vec(channel)), "32 00");
}

// factor has no presence of its own: 0.0 is the default and adds no bytes, in contrast to a zero
// held in the value oneof of a channel.
TEST(PluginMessages, ZeroFactorIsNotWritten) {
  momo::NewChannelMessage channel;
  channel.set_factor(0.0);
  EXPECT_TRUE(encode_to_vec(channel).empty());
  channel.set_factor(1.5);
  EXPECT_EQ(hex(encode_to_vec(channel)), hex(fixed64_field(20, 1.5)));
  // -0.0: this encoder writes the eight bytes, which decode to a factor equal to zero, the same
  // value a reader of the shorter form sees.
  channel.set_factor(-0.0);
  auto back = decode<momo::NewChannelMessage>(encode_to_vec(channel));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, momo::NewChannelMessage());
  EXPECT_EQ(back->factor(), 0.0);
}

TEST(PluginMessages, FullNewChannelRoundTrips) {
  momo::NewChannelMessage channel;
  channel.set_sensor_id(-2);
  channel.set_channel_id(7);
  channel.set_name("load");
  channel.set_display("#:load[]");
  channel.set_value_mode(1);
  channel.mutable_unit_info()->set_speed_time(3);
  channel.set_addable(true);
  channel.set_show_in_chart(true);
  channel.set_show_in_table(true);
  channel.set_decimal_mode(2);
  channel.set_decimal_digits(3);
  channel.set_alert_limits(true);
  // The four limits hold different texts, so a value that lands in the wrong limit breaks the
  // comparison at the end.
  channel.set_limit_min_warning("1");
  channel.set_limit_max_warning("2");
  channel.set_limit_min_error("0");
  channel.set_limit_max_error("3");
  channel.set_limit_error_msg("err");
  channel.set_limit_warning_msg("warn");
  channel.set_value_lookup_name("states");
  channel.set_factor(0.25);
  channel.set_value_lookup_is_external(true);
  const Bytes encoded = encode_to_vec(channel);
  // Tags 16 to 22 take two-byte keys.
  EXPECT_NE(hex(encoded).find("82 01 01 33"), std::string::npos);  // limit_max_error "3"
  auto back = decode<momo::NewChannelMessage>(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, channel);
}

// E2 82 starts a three-byte UTF-8 sequence whose last byte is absent. The error path lists the
// innermost field first, then the field that encloses it.
TEST(PluginMessages, InvalidUtf8FailsTheWholeMessage) {
  auto message = decode<momo::MomoMessage>(delimited(6, delimited(3, Bytes{0xE2, 0x82})));
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().path, (std::vector<std::string>{"PersistentDataMessage.value",
                                                            "MomoMessage.persistent_data"}));
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
