// The trace-context headers of every request the core sends, on arbitrary bytes: the input's
// first line is a "traceparent" value, each further line a "tracestate" header. A value that
// parses must write back to a form that parses to the same context; a trace state that parses
// is canonical, so it parses again to itself; the extraction into a handler span never fails
// once a "traceparent" header is there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nats_client/trace_context_headers.h"
#include "probe/trace_context.h"
#include "qmk_logger/log.h"

namespace {

void check_traceparent(std::string_view value) {
  const auto context = tarnwick::nats_client::parse_traceparent(value);
  if (!context) return;
  if ((context->trace_flags & ~0x01) != 0) std::abort();
  const std::string written = tarnwick::nats_client::format_traceparent(*context);
  if (written.size() != 55) std::abort();
  const auto again = tarnwick::nats_client::parse_traceparent(written);
  if (!again || *again != *context) std::abort();
  // Version 00 writes back exactly what it read, but for the flags' unused bits.
  if (value.starts_with("00-") && written.substr(0, 53) != value.substr(0, 53)) std::abort();
}

void check_tracestate(std::string_view value) {
  const auto state = tarnwick::nats_client::parse_tracestate(value);
  if (!state) return;
  if (state->size() > value.size()) std::abort();
  const auto again = tarnwick::nats_client::parse_tracestate(*state);
  if (!again || *again != *state) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_traceparent(text);
  check_tracestate(text);

  tarnwick::nats_client::Headers headers;
  std::string_view rest = text;
  bool first = true;
  while (true) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    headers.emplace_back(first ? "traceparent" : "tracestate", std::string(line));
    if (first) {
      check_traceparent(line);
    } else {
      check_tracestate(line);
    }
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const tarnwick::qmk_logger::Span span =
      QMK_SPAN(tarnwick::qmk_logger::Level::Info, "probe", "on_fuzz");
  if (!tarnwick::probe::extract_trace_context(span, headers)) std::abort();
  headers.erase(headers.begin());
  if (tarnwick::probe::extract_trace_context(span, headers)) std::abort();
  return 0;
}
