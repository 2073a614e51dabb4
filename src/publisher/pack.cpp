/*
 * Plans how many queued elements fit into one message, then encodes them. The plan measures
 * elements with the same length function that encode_batch uses to size its output.
 */
#include "publisher/pack.h"

#include "protobuf_messages/packed_length.h"

namespace tarnwick::publisher {

BatchPlan plan_batch(std::span<const PackedElement> buffer, std::uint64_t max_payload,
                     std::size_t header_len) {
  BatchPlan plan;
  // Without this check the unsigned subtraction below would wrap to a huge room.
  if (header_len > max_payload) return plan;
  const std::uint64_t room = max_payload - header_len;
  for (const PackedElement& element : buffer) {
    const std::size_t len =
        protobuf_messages::packed_element_len(element.job_id, element.bytes.size());
    // encoded_len never exceeds room, so the difference cannot wrap. With room 100 and lengths 60,
    // 50 and 10, the second exceeds the remaining 40: the plan is 1 element of 60 bytes.
    if (len > room - plan.encoded_len) break;
    plan.encoded_len += len;
    ++plan.count;
  }
  return plan;
}

PublicationPlan plan_publication(std::span<const PackedElement> buffer, std::uint64_t max_payload,
                                 std::size_t traced_header_len, std::size_t bare_header_len) {
  PublicationPlan plan{plan_batch(buffer, max_payload, traced_header_len), true};
  if (plan.batch.count != 0 || buffer.empty()) return plan;
  // If even this plan has count 0, the front element cannot be sent at all.
  plan.batch = plan_batch(buffer.first(1), max_payload, bare_header_len);
  plan.with_trace = false;
  return plan;
}

std::vector<std::uint8_t> encode_batch(std::span<const PackedElement> elements) {
  std::size_t total = 0;
  for (const PackedElement& element : elements) {
    total += protobuf_messages::packed_element_len(element.job_id, element.bytes.size());
  }
  std::vector<std::uint8_t> out;
  // Reserving the summed length spares the appends from reallocating.
  out.reserve(total);
  for (const PackedElement& element : elements) {
    protobuf_messages::append_packed_element(out, element.job_id, element.bytes);
  }
  return out;
}

}  // namespace tarnwick::publisher
