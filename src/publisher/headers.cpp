/*
 * Measures and builds the header block of a publication so that headers and payload together stay
 * within the server's limit. publication_header_len gives the room to plan a batch with;
 * publication_headers later builds the real headers and gives up the trace context first, the
 * message id last.
 */
#include "publisher/headers.h"

#include <string>
#include <string_view>
#include <vector>

#include "nats_client/trace_context_headers.h"
#include "publisher/message_id.h"
#include "qmk_logger/otel_context.h"

namespace tarnwick::publisher {

namespace {

constexpr std::string_view kStatusLine = "NATS/1.0\r\n";
constexpr std::string_view kSeparator = ": ";
constexpr std::string_view kLineEnd = "\r\n";
// "00-" 32 hex "-" 16 hex "-" 2 hex.
constexpr std::size_t kTraceparentLen = 55;

std::size_t line_len(std::string_view name, std::size_t value_len) {
  return name.size() + kSeparator.size() + value_len + kLineEnd.size();
}

bool fits(const tarnwick::nats_client::Headers& headers, std::size_t payload_len,
          std::uint64_t max_payload) {
  const std::size_t len = header_block_len(headers);
  // The header length is checked first because the subtraction is unsigned: with len 76 and
  // max_payload 50 it would wrap and let the payload pass.
  return len <= max_payload && payload_len <= max_payload - len;
}

}  // namespace

std::size_t header_block_len(const tarnwick::nats_client::Headers& headers) {
  if (headers.empty()) return 0;
  std::size_t len = kStatusLine.size() + kLineEnd.size();
  for (const auto& [name, value] : headers) len += line_len(name, value.size());
  return len;
}

tarnwick::nats_client::Headers trace_headers() {
  const auto context = qmk_logger::current_trace_context();
  if (!context) return {};
  return tarnwick::nats_client::trace_context_headers(*context);
}

std::size_t publication_header_len(std::string_view message_id, bool with_trace) {
  std::size_t lines = 0;
  if (with_trace) {
    const tarnwick::nats_client::Headers current = trace_headers();
    if (!current.empty()) {
      // Only the lines are kept, since the message id may join the same block; the status line and
      // closing line end are added back once below.
      lines = header_block_len(current) - kStatusLine.size() - kLineEnd.size();
    } else if (qmk_logger::output_on()) {
      lines = line_len(tarnwick::nats_client::kTraceparentHeader, kTraceparentLen);
    }
  }
  // An id of 49 characters adds 11 + 2 + 49 + 2 = 64 bytes, so alone it makes a block of 10 + 64 +
  // 2 = 76.
  if (!message_id.empty()) lines += line_len(kMessageIdHeader, message_id.size());
  if (lines == 0) return 0;
  return kStatusLine.size() + lines + kLineEnd.size();
}

tarnwick::nats_client::Headers publication_headers(std::size_t payload_len,
                                                   std::uint64_t max_payload,
                                                   std::string_view message_id) {
  tarnwick::nats_client::Headers headers = trace_headers();
  if (!message_id.empty()) headers.emplace_back(kMessageIdHeader, std::string(message_id));
  if (fits(headers, payload_len, max_payload)) return headers;
  // The list is rebuilt with the id alone; without an id it stays empty and the second check
  // changes nothing.
  headers.clear();
  if (!message_id.empty()) headers.emplace_back(kMessageIdHeader, std::string(message_id));
  if (!fits(headers, payload_len, max_payload)) headers.clear();
  return headers;
}

}  // namespace tarnwick::publisher
