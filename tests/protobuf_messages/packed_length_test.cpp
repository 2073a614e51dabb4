/*
 * Holds packed_element_len and append_packed_element to the bytes that encode_to_vec writes for a
 * PackedMessages batch. The length must match one element with its key and length prefix, and the
 * append must add that same element behind what the vector already holds. A batch has no header of
 * its own, so elements appended one after another have to decode as a whole batch.
 */
#include "protobuf_messages/packed_length.h"

#include <gtest/gtest.h>

#include <limits>

#include "protobuf_messages/next.h"

namespace tarnwick::protobuf_messages {

namespace {

using protobuf_messages::append_packed_element;
using protobuf_messages::packed_element_len;

TEST(PackedLength, MatchesTheEncoderForEveryShape) {
  const std::int32_t job_ids[] = {0,
                                  1,
                                  127,
                                  128,
                                  -1,
                                  std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()};
  // Sizes sit on both sides of each varint step. 114 and 115 matter for a negative job_id: 11
  // bytes of id plus 2 + 114 make an inner length of 127, one length byte, while 115 makes 128 and
  // needs two.
  const std::size_t payload_sizes[] = {0, 1, 3, 114, 115, 127, 128, 16383, 16384, 70000};
  for (const std::int32_t job_id : job_ids) {
    for (const std::size_t payload_size : payload_sizes) {
      SCOPED_TRACE(std::to_string(job_id) + " / " + std::to_string(payload_size));
      autogen::next::PackedMessages batch;
      auto& element = *batch.add_elements();
      element.set_job_id(job_id);
      element.set_payload(std::string(payload_size, 'p'));
      const auto encoded = protobuf_messages::encode_to_vec(batch);
      EXPECT_EQ(packed_element_len(job_id, payload_size), encoded.size());
      std::vector<std::uint8_t> ours;
      const std::vector<std::uint8_t> payload(payload_size, 'p');
      append_packed_element(ours, job_id, payload);
      EXPECT_EQ(ours, encoded);
    }
  }
}

TEST(PackedLength, BatchIsTheSumOfItsElements) {
  autogen::next::PackedMessages batch;
  std::vector<std::uint8_t> ours;
  std::size_t total = 0;
  for (int i = -3; i < 40; ++i) {
    // The square gives i = 0 an empty payload and passes the one-byte length limit between 11 (121
    // bytes) and 12 (144 bytes).
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(i * i), 0xAB);
    auto& element = *batch.add_elements();
    element.set_job_id(i);
    element.set_payload(std::string(payload.begin(), payload.end()));
    append_packed_element(ours, i, payload);
    total += packed_element_len(i, payload.size());
  }
  const auto encoded = protobuf_messages::encode_to_vec(batch);
  EXPECT_EQ(total, encoded.size());
  EXPECT_EQ(ours, encoded);
  auto back = protobuf_messages::decode<autogen::next::PackedMessages>(ours);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, batch);
}

TEST(PackedLength, SpecimenSizes) {
  EXPECT_EQ(packed_element_len(-1, 3), 18u);
  EXPECT_EQ(packed_element_len(0, 0), 2u);
  EXPECT_EQ(protobuf_messages::varint_len(0), 1u);
  // 64 bits in groups of seven need ten bytes, the longest varint.
  EXPECT_EQ(protobuf_messages::varint_len(std::numeric_limits<std::uint64_t>::max()), 10u);
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
