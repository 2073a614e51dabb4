/*
 * Sizes and writes one PackedMessages element by hand. element_body_len supplies both the size and
 * the length prefix, so the fields it leaves out must be the ones append_packed_element leaves
 * out.
 */
#include "protobuf_messages/packed_length.h"

namespace tarnwick::protobuf_messages {

namespace {

constexpr std::uint8_t kElementsKey = (1 << 3) | 2;  // field 1, length-delimited
constexpr std::uint8_t kJobIdKey = (1 << 3) | 0;     // field 1, varint
constexpr std::uint8_t kPayloadKey = (2 << 3) | 2;   // field 2, length-delimited

std::uint64_t sign_extended(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Job 5 with 3 payload bytes takes 2 + (1 + 1 + 3) = 7; packed_element_len adds the key and one
// length byte, giving 9.
std::size_t element_body_len(std::int32_t job_id, std::size_t payload_len) {
  std::size_t body = 0;
  if (job_id != 0) body += 1 + varint_len(sign_extended(job_id));
  if (payload_len != 0) body += 1 + varint_len(payload_len) + payload_len;
  return body;
}

// The low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02, and
// 0 a single zero byte.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::size_t packed_element_len(std::int32_t job_id, std::size_t payload_len) {
  const std::size_t body = element_body_len(job_id, payload_len);
  return 1 + varint_len(body) + body;
}

void append_packed_element(std::vector<std::uint8_t>& out, std::int32_t job_id,
                           std::span<const std::uint8_t> payload) {
  out.reserve(out.size() + packed_element_len(job_id, payload.size()));
  out.push_back(kElementsKey);
  append_varint(out, element_body_len(job_id, payload.size()));
  if (job_id != 0) {
    out.push_back(kJobIdKey);
    append_varint(out, sign_extended(job_id));
  }
  if (!payload.empty()) {
    out.push_back(kPayloadKey);
    append_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  }
}

}  // namespace tarnwick::protobuf_messages
