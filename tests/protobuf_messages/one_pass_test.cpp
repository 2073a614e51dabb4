// The job requests decode in one pass where the buffer is in the plain form and fall back to
// checking first otherwise. Both routes must agree with the checked generic parser on every
// buffer: the same value, or the same error.
#include <gtest/gtest.h>

#include <string>

#include "job_request_bytes.h"
#include "protobuf_messages/checked_fill.h"
#include "protobuf_messages/next.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
using namespace testing;

template <class T>
void expect_same_as_checked_parser(const Bytes& bytes) {
  SCOPED_TRACE(hex(bytes));
  const auto& schema = protobuf_messages::detail::schema_for(T::descriptor());
  T generic;
  const auto by_parser = protobuf_messages::detail::merge_checked(generic, schema, bytes, false);
  T two_pass;
  const auto by_two_passes = protobuf_messages::detail::merge_checked(two_pass, schema, bytes);
  const auto decoded = protobuf_messages::decode<T>(bytes);
  ASSERT_EQ(decoded.has_value(), by_parser.has_value());
  ASSERT_EQ(by_two_passes.has_value(), by_parser.has_value());
  if (by_parser) {
    EXPECT_TRUE(protobuf_messages::equals(*decoded, generic));
    EXPECT_TRUE(protobuf_messages::equals(two_pass, generic));
  } else {
    EXPECT_EQ(decoded.error(), by_parser.error());
    EXPECT_EQ(by_two_passes.error(), by_parser.error());
  }
}

TEST(OnePassDecode, AgreesOnPlainAndUnusualForms) {
  const Bytes cases[] = {
      {},
      full_request(),
      // A repeated key: the last value wins; entries missing their key or value, value first.
      delimited(1,
                cat({delimited(1, text_entry("a", "first")), delimited(1, text_entry("a", "2")),
                     delimited(1, delimited(2, text_bytes("no key"))),
                     delimited(1, delimited(1, text_bytes("no value"))),
                     delimited(1, cat({delimited(2, text_bytes("v")), delimited(1, text_bytes("k")),
                                       delimited(1, text_bytes("k2"))}))})),
      // Data twice merges; the trigger members replace or merge each other.
      cat({delimited(1, delimited(5, text_bytes("one"))), delimited(10, varint_field(1, 5)),
           delimited(1, delimited(1, text_entry("x", "y"))), delimited(11, {})}),
      cat({delimited(11, {}),
           delimited(12, cat({varint_field(1, 3), delimited(1, cat({varint(1), varint(300)}))})),
           delimited(12, varint_field(1, 9)), delimited(10, {}),
           delimited(10, varint_field(1, 7))}),
      // Unknown fields, at the top, inside the data, inside an entry, inside the single shot.
      cat({full_request(), varint_field(99, 1)}),
      delimited(1, cat({delimited(1, cat({text_entry("k", "v"), varint_field(3, 1)})),
                        delimited(7, text_bytes("unknown"))})),
      delimited(11, varint_field(1, 1)),
      cat({delimited(10, varint_field(2, 1)), Bytes{0x0B, 0x0C}}),
      // Padded key and length forms.
      Bytes{0x8A, 0x00, 0x00},
      Bytes{0x0A, 0x80, 0x00},
      Bytes{0x0A, 0x82, 0x80, 0x80, 0x80, 0x00, 0x2A, 0x00},
      Bytes{0x0A, 0x82, 0x80, 0x80, 0x80, 0x80, 0x00, 0x2A, 0x00},
      // Varints at their limits.
      delimited(10, cat({varint(8), Bytes(9, 0xFF), Bytes{0x01}})),
      delimited(10, cat({varint(8), Bytes(9, 0xFF), Bytes{0x02}})),
      delimited(1, delimited(3, cat({varint(8), Bytes(10, 0x80), Bytes{0x00}}))),
      // Wrong wire types and broken UTF-8 at each string.
      Bytes{0x08, 0x01},
      delimited(1, Bytes{0x08, 0x01}),
      delimited(1, delimited(1, Bytes{0x08, 0x01})),
      delimited(1, delimited(1, delimited(1, Bytes{0xC3}))),
      delimited(1, delimited(4, delimited(2, Bytes{'a', 0xFF}))),
      delimited(1, delimited(3, delimited(2, Bytes{0xED, 0xA0, 0x80}))),
      delimited(1, delimited(5, Bytes{0x80})),
      // Field 0, wire types 6 and 7, a stray end-group.
      Bytes{0x00},
      Bytes{0x0E},
      delimited(1, Bytes{0x0F}),
      delimited(1, delimited(1, Bytes{0x0C})),
  };
  for (const Bytes& bytes : cases) {
    expect_same_as_checked_parser<next::CreateJobRequestV5>(bytes);
    expect_same_as_checked_parser<next::SensorDataMessage>(bytes);
  }
}

TEST(OnePassDecode, AgreesOnEveryTruncationAndByteChange) {
  const Bytes whole = full_request();
  for (std::size_t size = 0; size < whole.size(); ++size) {
    expect_same_as_checked_parser<next::CreateJobRequestV5>(
        Bytes(whole.begin(), whole.begin() + size));
  }
  const Bytes data = full_sensor_data();
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (std::uint8_t replacement : {0x00, 0x02, 0x0A, 0x7F, 0x80, 0xC3, 0xFF}) {
      Bytes changed = whole;
      changed[at] = replacement;
      expect_same_as_checked_parser<next::CreateJobRequestV5>(changed);
      if (at < data.size()) {
        Bytes changed_data = data;
        changed_data[at] = replacement;
        expect_same_as_checked_parser<next::SensorDataMessage>(changed_data);
      }
    }
  }
}

}  // namespace

namespace {

// The single pass must take the plain form itself (else the fast route is silently lost) and
// leave every other form to the checked route.
TEST(OnePassDecode, TakesOnlyThePlainForm) {
  const auto takes = [](const Bytes& bytes) {
    next::CreateJobRequestV5 fresh;
    return protobuf_messages::detail::checked_fill_create_job_request_v5(
        fresh, bytes.data(), bytes.data() + bytes.size());
  };
  EXPECT_TRUE(takes(full_request()));
  EXPECT_TRUE(takes({}));
  EXPECT_FALSE(takes(cat({full_request(), varint_field(99, 1)})));
  EXPECT_FALSE(takes(Bytes{0x8A, 0x00, 0x00}));
  EXPECT_FALSE(takes(delimited(1, delimited(5, Bytes{0x80}))));
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
