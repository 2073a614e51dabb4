// The compact decode of the job request must accept and refuse exactly what the generated decode
// does, with the same content, the same error and the same debug text.
#include "protobuf_messages/compact_job_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "job_request_bytes.h"
#include "protobuf_messages/next.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
using namespace testing;
using protobuf_messages::AtTrigger;
using protobuf_messages::ChannelEntry;
using protobuf_messages::CompactCreateJobRequestV5;
using protobuf_messages::CompactSensorData;
using protobuf_messages::IntervalTrigger;
using protobuf_messages::SingleShotTrigger;
using protobuf_messages::TextEntry;

// Both decodes agree: the same error, or equal content and equal debug text.
void expect_same_as_generated(const Bytes& bytes) {
  // Callers run this in loops over many inputs, and the hex text tells which one a failure belongs
  // to.
  SCOPED_TRACE(hex(bytes));
  const auto generated = protobuf_messages::decode<next::CreateJobRequestV5>(bytes);
  const auto compact = protobuf_messages::decode_create_job_request_v5(bytes);
  // An assertion and not an expectation: it leaves the helper when the two disagree, because below
  // it a value or an error is read from both results.
  ASSERT_EQ(compact.has_value(), generated.has_value());
  if (generated) {
    EXPECT_EQ(compact->to_message(), *generated);
    EXPECT_EQ(compact->debug(), protobuf_messages::debug_string(*generated));
  } else {
    // Compares the complete error, so a compact decode that refuses the input for another reason
    // or at another place fails here too.
    EXPECT_EQ(compact.error(), generated.error());
  }
  // The same bytes are read a second time as bare sensor data. They need not make sense as such;
  // both decoders must merely come to the same verdict, which gives the sensor data decoder extra
  // odd input for free.
  const auto generated_data = protobuf_messages::decode<next::SensorDataMessage>(bytes);
  const auto compact_data = protobuf_messages::decode_sensor_data(bytes);
  ASSERT_EQ(compact_data.has_value(), generated_data.has_value());
  if (generated_data) {
    EXPECT_EQ(compact_data->to_message(), *generated_data);
    EXPECT_EQ(compact_data->debug(), protobuf_messages::debug_string(*generated_data));
  } else {
    EXPECT_EQ(compact_data.error(), generated_data.error());
  }
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A refused input
// is reported and the caller goes on with an empty request. The error is read just when the
// expectation fails, when there is one.
CompactCreateJobRequestV5 decoded(const Bytes& bytes) {
  auto request = protobuf_messages::decode_create_job_request_v5(bytes);
  EXPECT_TRUE(request.has_value()) << request.error().display();
  return request.value_or(CompactCreateJobRequestV5{});
}

TEST(CompactJobRequest, MapsKeepTheLastValueAndDefaultWhatIsMissing) {
  const Bytes bytes = delimited(
      1, cat({delimited(1, text_entry("a", "first")), delimited(1, text_entry("a", "second")),
              delimited(1, delimited(2, text_bytes("no key"))),
              delimited(1, delimited(1, text_bytes("no value"))),
              // Value first, then the key twice: the last key counts.
              delimited(1, cat({delimited(2, text_bytes("v")), delimited(1, text_bytes("k")),
                                delimited(1, text_bytes("k2"))})),
              delimited(4, text_entry("pw", "one")), delimited(4, text_entry("pw", "two")),
              delimited(3, channel_entry(5, "five")), delimited(3, channel_entry(5, "again")),
              delimited(3, delimited(2, text_bytes("zero"))), delimited(3, varint_field(1, 9)),
              delimited(5, text_bytes("first name")), delimited(5, text_bytes("last name"))}));
  const CompactCreateJobRequestV5 request = decoded(bytes);
  ASSERT_TRUE(request.data.has_value());
  const CompactSensorData& data = *request.data;
  // Five entries arrive and four keys remain: "a" (sent twice), the empty key, "no value" and
  // "k2".
  EXPECT_EQ(data.settings().size(), 4u);
  EXPECT_EQ(data.find_setting("a"), "second");
  EXPECT_EQ(data.find_setting(""), "no key");
  EXPECT_EQ(data.find_setting("no value"), "");
  EXPECT_EQ(data.find_setting("k2"), "v");
  // The first key of that entry was overwritten before the entry was stored, so it must leave no
  // trace.
  EXPECT_EQ(data.find_setting("k"), std::nullopt);
  ASSERT_EQ(data.passwords().size(), 1u);
  EXPECT_EQ(data.find_password("pw"), "two");
  EXPECT_TRUE(data.persistent().empty());
  // The channels arrive as 5, 5, 0, 9 and are expected in ascending order of key, with the later
  // text for 5, key 0 for the entry without one and an empty text for 9.
  const ChannelEntry channels[] = {{0, "zero"}, {5, "again"}, {9, ""}};
  EXPECT_TRUE(std::ranges::equal(data.channels(), channels));
  EXPECT_EQ(data.name(), "last name");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(request.trigger));
  expect_same_as_generated(bytes);
}

TEST(CompactJobRequest, DataPresenceAndEveryTriggerArm) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool has_data;
    // std::monostate stands for a request without a trigger.
    protobuf_messages::CompactTrigger trigger;
  };
  // Offsets keep their order of arrival across forms: an unpacked 3 followed by a packed 1 and
  // 86399 gives {3, 1, 86399}. A repeated member is merged, so 4 and 5 end up in one list and an
  // empty second interval keeps the 7, while a different member discards what came before.
  // 0x100000002 loses its bit 32 and becomes 2.
  const Case cases[] = {
      {"nothing", {}, false, std::monostate{}},
      {"empty data is present", delimited(1, {}), true, std::monostate{}},
      {"interval", delimited(10, varint_field(1, 60)), false, IntervalTrigger{60}},
      {"empty interval", delimited(10, {}), false, IntervalTrigger{0}},
      {"single shot", delimited(11, {}), false, SingleShotTrigger{}},
      {"at, packed and not",
       delimited(12, cat({varint_field(1, 3), delimited(1, cat({varint(1), varint(86399)}))})),
       false, AtTrigger{{3, 1, 86399}}},
      {"two at members merge",
       cat({delimited(12, varint_field(1, 4)), delimited(12, varint_field(1, 5))}), false,
       AtTrigger{{4, 5}}},
      {"another member replaces the first",
       cat({delimited(12, varint_field(1, 4)), delimited(10, varint_field(1, 7))}), false,
       IntervalTrigger{7}},
      {"the same interval merges", cat({delimited(10, varint_field(1, 7)), delimited(10, {})}),
       false, IntervalTrigger{7}},
      {"single shot after interval",
       cat({delimited(1, {}), delimited(10, varint_field(1, 7)), delimited(11, {})}), true,
       SingleShotTrigger{}},
      {"offsets truncate to 32 bits", delimited(12, varint_field(1, 0x1'0000'0002ULL)), false,
       AtTrigger{{2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompactCreateJobRequestV5 request = decoded(c.bytes);
    EXPECT_EQ(request.data.has_value(), c.has_data);
    // Variants are equal just when the same alternative is active, so an empty interval,
    // IntervalTrigger{0}, is told apart from no trigger at all.
    EXPECT_EQ(request.trigger, c.trigger);
    expect_same_as_generated(c.bytes);
  }
}

TEST(CompactJobRequest, UnknownFieldsAreDropped) {
  // Unknown fields sit at four places: field 3 inside a map entry, field 7 and a group inside data
  // (0x4B opens field 9, 0x4C closes it), field 1 inside the single shot, and field 99 in the
  // request.
  const Bytes bytes =
      cat({delimited(1, cat({delimited(1, cat({text_entry("k", "v"), varint_field(3, 1)})),
                             delimited(7, text_bytes("unknown")), Bytes{0x4B, 0x08, 0x01, 0x4C}})),
           delimited(11, varint_field(1, 1)), varint_field(99, 1)});
  const CompactCreateJobRequestV5 request = decoded(bytes);
  ASSERT_TRUE(request.data.has_value());
  const TextEntry settings[] = {{"k", "v"}};
  EXPECT_TRUE(std::ranges::equal(request.data->settings(), settings));
  // Variants compare only with a variant of the same type, so the expected alternative is wrapped
  // first.
  EXPECT_EQ(request.trigger, protobuf_messages::CompactTrigger(SingleShotTrigger{}));
  expect_same_as_generated(bytes);
}

TEST(CompactJobRequest, RefusesWhatTheGeneratedDecodeRefuses) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Left empty where the case does not spell out a path. The comparison with the generated
    // decode at the end of the loop still covers the error.
    std::vector<std::string> path;
  };
  // Some of the limits: 0xC3 opens a two-byte UTF-8 sequence that never ends, and ED A0 80 would
  // be the surrogate U+D800. Nine varint bytes carry 63 bits, so the tenth may add just bit 63,
  // and 0x02 is too much. Bytes(9, 0xFF) needs its parentheses: with braces it would be the two
  // bytes 9 and 0xFF.
  const Case cases[] = {
      {"invalid UTF-8 in a setting key", delimited(1, delimited(1, delimited(1, Bytes{0xC3}))), {}},
      {"invalid UTF-8 in a password value",
       delimited(1, delimited(4, delimited(2, Bytes{'a', 0xFF}))),
       {}},
      {"a surrogate in a channel text",
       delimited(1, delimited(3, delimited(2, Bytes{0xED, 0xA0, 0x80}))),
       {}},
      {"invalid UTF-8 in the name", delimited(1, delimited(5, Bytes{0x80})), {}},
      {"wrong wire type for data", Bytes{0x08, 0x01}, {"CreateJobRequestV5.data"}},
      {"wrong wire type for a map", delimited(1, Bytes{0x08, 0x01}), {}},
      {"wrong wire type for an entry key", delimited(1, delimited(1, Bytes{0x08, 0x01})), {}},
      {"truncated length", Bytes{0x0A, 0x05, 0x00}, {}},
      {"truncated varint", delimited(10, Bytes{0x08, 0x80}), {}},
      {"tenth varint byte above 1",
       delimited(10, cat({varint(8), Bytes(9, 0xFF), Bytes{0x02}})),
       {}},
      {"field 0", Bytes{0x00}, {"CreateJobRequestV5"}},
      {"wire type 6", Bytes{0x0E}, {}},
      {"wire type 7 inside data", delimited(1, Bytes{0x0F}), {}},
      {"stray end-group", delimited(1, delimited(1, Bytes{0x0C})), {}},
      {"unterminated group", Bytes{0x4B, 0x08, 0x01}, {}},
      {"length varint of six bytes", Bytes{0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compact = protobuf_messages::decode_create_job_request_v5(c.bytes);
    ASSERT_FALSE(compact.has_value());
    EXPECT_FALSE(compact.error().description.empty());
    if (!c.path.empty()) {
      EXPECT_EQ(compact.error().path, c.path);
    }
    expect_same_as_generated(c.bytes);
  }
}

TEST(CompactJobRequest, AgreesOnUnusualForms) {
  // 8A 00 is the key 0x0A stretched to two bytes. The two long length forms both say 2, padded to
  // five and to six bytes, with 2A 00 as the body. The varint of ten bytes ending in 0x01 is the
  // largest that fits 64 bits; the channel key after it has eleven bytes. The string with a NUL is
  // built with its length, 5, because it would otherwise end at the NUL.
  const Bytes cases[] = {
      full_request(),
      cat({full_request(), full_request()}),
      // Padded key and length forms leave the single pass.
      Bytes{0x8A, 0x00, 0x00},
      Bytes{0x0A, 0x80, 0x00},
      Bytes{0x0A, 0x82, 0x80, 0x80, 0x80, 0x00, 0x2A, 0x00},
      Bytes{0x0A, 0x82, 0x80, 0x80, 0x80, 0x80, 0x00, 0x2A, 0x00},
      delimited(10, cat({varint(8), Bytes(9, 0xFF), Bytes{0x01}})),
      delimited(1, delimited(3, cat({varint(8), Bytes(10, 0x80), Bytes{0x00}}))),
      cat({delimited(10, varint_field(2, 1)), Bytes{0x0B, 0x0C}}),
      // Escapes in the debug text.
      delimited(1, cat({delimited(1, text_entry("q\"\\\n", "tab\there")),
                        delimited(5, text_bytes(std::string("nul\0x", 5)))})),
      // Setting keys that sort differently by bytes than by arrival.
      delimited(1, cat({delimited(1, text_entry("b", "2")), delimited(1, text_entry("a", "1")),
                        delimited(1, text_entry("ab", "3")), delimited(1, text_entry("", "0"))})),
  };
  // The list does not say which inputs are accepted; agreement is the whole requirement.
  for (const Bytes& bytes : cases) expect_same_as_generated(bytes);
}

TEST(CompactJobRequest, AgreesOnEveryTruncationAndByteChange) {
  const Bytes whole = full_request();
  // Goes from the empty buffer to one byte short of the whole. A cut between two top-level fields
  // leaves a valid, shorter request, so both outcomes are possible.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    expect_same_as_generated(Bytes(whole.begin(), whole.begin() + size));
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    // The values hit different checks depending on where they land: 0x0A is a valid key or a
    // length of 10, 0x80 and 0xFF ask for another varint byte, and 0xC3 opens a UTF-8 sequence.
    for (std::uint8_t replacement : {0x00, 0x02, 0x0A, 0x7F, 0x80, 0xC3, 0xFF}) {
      // A new copy each time, so that exactly one position is touched.
      Bytes changed = whole;
      changed[at] = replacement;
      expect_same_as_generated(changed);
    }
  }
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
