#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protobuf_messages/varint_len.h"

namespace tarnwick::protobuf_messages {

// The exact number of bytes that one element {job_id, payload} takes inside an encoded
// PackedMessages: its key, the varint of its length and its body (job_id when not 0, a negative
// one sign-extended to ten bytes; payload when not empty). A batch's length is the sum over its
// elements, so a publisher can size batches exactly.
std::size_t packed_element_len(std::int32_t job_id, std::size_t payload_len);

// Appends that element to an encoding of PackedMessages, byte for byte as the generated encoder
// writes it, without copying the payload into a message first.
void append_packed_element(std::vector<std::uint8_t>& out, std::int32_t job_id,
                           std::span<const std::uint8_t> payload);

}  // namespace tarnwick::protobuf_messages
