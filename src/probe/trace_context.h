#pragma once

// Trace context in NATS headers, in the W3C Trace Context form ("traceparent", "tracestate"):
// a request's handler span continues the caller's trace, and outgoing messages carry the
// current span's context.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nats_client/message.h"
#include "qmk_logger/otel_context.h"
#include "qmk_logger/span.h"

namespace probe {

struct MissingTraceparent {
  std::string display() const { return "Missing 'traceparent' header in NATS message"; }
};

namespace w3c {

// The context of a "traceparent" value: version, trace ID, parent ID and flags as lower-case
// hex; version ff and all-zero IDs are refused, and a later version may append fields after a
// hyphen. Only the sampled bit of the flags is kept. Nothing when the value does not parse.
std::optional<qmk_logger::otel::TraceContext> parse_traceparent(std::string_view value);

// A "tracestate" list in its canonical form (members without the optional white space, empty
// members left out); nothing when the list is not valid, which drops the whole list.
std::optional<std::string> parse_tracestate(std::string_view value);

// "00-<32 hex trace ID>-<16 hex span ID>-<2 hex flags, sampled bit only>".
std::string format_traceparent(const qmk_logger::otel::TraceContext& context);

}  // namespace w3c

// Makes the context in `headers` the parent of `span`. Fails only when there is no
// "traceparent" header (the name compared exactly); a value that does not parse leaves the
// span's parent as it was.
std::expected<void, MissingTraceparent> extract_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats::Headers& headers);
std::expected<void, MissingTraceparent> extract_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats::Message& message);

// Fresh headers with the current span's context: "traceparent" and, when the state is not
// empty, "tracestate"; no headers when the OpenTelemetry output is off or no span it tracks is
// current.
tarnwick::nats::Headers inject_trace_context();

// What every request handler does first: extracts into its span (a missing context is only
// logged at TRACE) and returns the headers for the reply, made with the span current, so that
// the reply carries the handler span's own context.
tarnwick::nats::Headers propagate_trace_context(const qmk_logger::Span& span,
                                                const tarnwick::nats::Message& message);

// Runs `step` with `span` current, entering it only when the caller has not already (a span is
// entered around synchronous steps, never across a suspension).
template <typename F>
decltype(auto) in_handler_span(const qmk_logger::Span& span, F&& step) {
  if (!span.is_enabled() || qmk_logger::is_entered(span.record())) {
    return std::forward<F>(step)();
  }
  return qmk_logger::in_span(span, std::forward<F>(step));
}

}  // namespace probe
