/*
 * Checks how a batch is cut from the front of a queue and how it is encoded. `plan_batch` names
 * how many leading elements fit and how long they become, and `encode_batch` writes them. The
 * table ties the two together by encoding what was planned and comparing lengths, while the other
 * tests hold the encoder against the protobuf library and against fixed bytes. The tests share no
 * changing state.
 */
#include "publisher/pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "protobuf_messages/next.h"

namespace tarnwick::publisher {
namespace {

PackedElement element(std::int32_t job_id, std::size_t len, std::uint8_t fill = 0xab) {
  return PackedElement{job_id, std::vector<std::uint8_t>(len, fill)};
}

// One element's framing: key, length, job-id key and varint, payload key and length varint.
// job 1 and a payload under 128 bytes: 1 + 1 + 2 + 2 = 6 bytes beside the payload.
constexpr std::size_t kSmallFraming = 6;

struct Case {
  std::string_view name;
  std::vector<PackedElement> buffer;
  std::uint64_t max_payload;
  std::size_t header_len;
  BatchPlan expected;
};

// Payloads of 50 and 40 bytes become 56 and 46, together 102: they fit 1000 but not 100. A length
// of 128 or more takes two bytes, so 200 becomes 208. A count of 0 comes with length 0. Where the
// header (11) exceeds the limit (10), a plain unsigned subtraction would wrap to a huge room, so
// that case has to yield nothing.
const Case kCases[] = {
    {"two elements that both fit", {element(1, 50), element(2, 40)}, 1000, 0, {2, 56 + 46}},
    {"the second would exceed 100 and ends the batch",
     {element(1, 50), element(2, 40)},
     100,
     0,
     {1, 56}},
    {"a later, smaller element does not jump the queue",
     {element(1, 10), element(2, 200), element(3, 1)},
     100,
     0,
     {1, 16}},
    {"an element exactly at the limit fits alone",
     {element(1, 100 - kSmallFraming), element(2, 1)},
     100,
     0,
     {1, 100}},
    {"one byte more never fits", {element(1, 100 - kSmallFraming + 1)}, 100, 0, {0, 0}},
    {"the header bytes count against the limit",
     {element(1, 100 - kSmallFraming - 30)},
     100,
     30,
     {1, 70}},
    {"with the header one byte too many", {element(1, 100 - kSmallFraming - 29)}, 100, 30, {0, 0}},
    {"a header larger than the limit leaves no room", {element(0, 0)}, 10, 11, {0, 0}},
    {"a negative job number takes a ten-byte varint", {element(-1, 3)}, 18, 0, {1, 18}},
    {"the same one byte short", {element(-1, 3)}, 17, 0, {0, 0}},
    {"job 0 and no payload are two bytes each",
     {element(0, 0), element(0, 0), element(0, 0)},
     5,
     0,
     {2, 4}},
    {"a payload of 128 bytes needs a two-byte length, and so does its element",
     {element(7, 128)},
     1 + 2 + 2 + 1 + 2 + 128,
     0,
     {1, 136}},
    {"a limit of 0 takes nothing", {element(1, 1)}, 0, 0, {0, 0}},
    {"the largest limit takes everything",
     {element(1, 1), element(2, 2)},
     std::numeric_limits<std::uint64_t>::max(),
     100,
     {2, 7 + 8}},
};

TEST(PlanBatch, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const BatchPlan plan = plan_batch(c.buffer, c.max_payload, c.header_len);
    EXPECT_EQ(plan.count, c.expected.count);
    EXPECT_EQ(plan.encoded_len, c.expected.encoded_len);
    // The planned length is what the encoder writes.
    EXPECT_EQ(encode_batch(std::span(c.buffer).first(plan.count)).size(), plan.encoded_len);
  }
}

TEST(EncodeBatch, MatchesTheMessageEncoding) {
  // Picks the edges of the encoding: a job number of 0 and an empty payload, which are left out,
  // alone and together, negative numbers, and 300 bytes, which need a two-byte length.
  const std::vector<PackedElement> elements = {
      element(-1, 3, 0x01),
      element(0, 0),
      element(42, 0),
      element(0, 5, 0x02),
      element(std::numeric_limits<std::int32_t>::max(), 300, 0x03),
      element(std::numeric_limits<std::int32_t>::min(), 1, 0x04),
  };
  autogen::next::PackedMessages message;
  for (const PackedElement& e : elements) {
    auto* added = message.add_elements();
    added->set_job_id(e.job_id);
    added->set_payload(std::string(e.bytes.begin(), e.bytes.end()));
  }
  EXPECT_EQ(encode_batch(elements), protobuf_messages::encode_to_vec(message));

  auto decoded = protobuf_messages::decode<autogen::next::PackedMessages>(encode_batch(elements));
  ASSERT_TRUE(decoded);
  // Stops here on a wrong count, since the loop indexes the decoded message by the positions of
  // the input.
  ASSERT_EQ(decoded->elements_size(), static_cast<int>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded->elements(static_cast<int>(i)).job_id(), elements[i].job_id);
    EXPECT_EQ(decoded->elements(static_cast<int>(i)).payload(),
              std::string(elements[i].bytes.begin(), elements[i].bytes.end()));
  }
}

TEST(EncodeBatch, ByteForByte) {
  // One element {-1, three bytes}: key, length 16, job id with its ten-byte varint, payload.
  const std::vector<std::uint8_t> expected = {0x0a, 0x10, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0x01, 0x12, 0x03, 0x61, 0x62, 0x63};
  // The length 16 is made of 1 + 10 for the job number, 2 for the payload's key and length, and 3
  // bytes of payload.
  const std::vector<PackedElement> one = {PackedElement{-1, {0x61, 0x62, 0x63}}};
  EXPECT_EQ(encode_batch(one), expected);
  EXPECT_TRUE(encode_batch({}).empty());
}

}  // namespace
}  // namespace tarnwick::publisher
