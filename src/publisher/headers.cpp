/*
 * Sizes the header block by arithmetic, without building it, and uses that size to decide whether
 * a publication keeps its trace headers.
 */
#include "publisher/headers.h"

#include <string_view>
#include <vector>

#include "probe/trace_context.h"

namespace publisher::publisher {

namespace {

constexpr std::string_view kStatusLine = "NATS/1.0\r\n";
constexpr std::string_view kSeparator = ": ";
constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::size_t header_block_len(const tarnwick::nats::Headers& headers) {
  if (headers.empty()) return 0;
  // One header "a: b" gives 10 + 2 for the frame and 1 + 2 + 1 + 2 for its line, 18 bytes.
  std::size_t len = kStatusLine.size() + kLineEnd.size();
  for (const auto& [name, value] : headers) {
    len += name.size() + kSeparator.size() + value.size() + kLineEnd.size();
  }
  return len;
}

tarnwick::nats::Headers trace_headers() { return probe::inject_trace_context(); }

tarnwick::nats::Headers publication_headers(std::size_t payload_len, std::uint64_t max_payload) {
  tarnwick::nats::Headers headers = trace_headers();
  const std::size_t len = header_block_len(headers);
  // The first test keeps the subtraction from wrapping. With a limit of 100 and a 60-byte block, a
  // 40-byte payload keeps its headers and a 41-byte one loses them.
  if (len > max_payload || payload_len > max_payload - len) headers.clear();
  return headers;
}

}  // namespace publisher::publisher
