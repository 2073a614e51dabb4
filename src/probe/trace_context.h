#pragma once

// Trace context in NATS headers (their W3C form is nats_client/trace_context_headers.h): a
// request's handler span continues the caller's trace, and outgoing messages carry the current
// span's context.

#include <expected>
#include <string>
#include <utility>

#include "nats_client/message.h"
#include "qmk_logger/span.h"

namespace tarnwick::probe {

struct MissingTraceparent {
  std::string display() const { return "Missing 'traceparent' header in NATS message"; }
};

// Makes the context in `headers` the parent of `span`. Fails only when there is no
// "traceparent" header (the name compared exactly); a value that does not parse leaves the
// span's parent as it was.
std::expected<void, MissingTraceparent> extract_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats_client::Headers& headers);
std::expected<void, MissingTraceparent> extract_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message);

// Fresh headers with the current span's context: "traceparent" and, when the state is not
// empty, "tracestate"; no headers when the OpenTelemetry output is off or no span it tracks is
// current.
tarnwick::nats_client::Headers inject_trace_context();

// What every request handler does first: extracts into its span (a missing context is only
// logged at TRACE) and returns the headers for the reply, made with the span current, so that
// the reply carries the handler span's own context.
tarnwick::nats_client::Headers propagate_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message);

// Runs `step` with `span` current, entering it only when the caller has not already (a span is
// entered around synchronous steps, never across a suspension).
template <typename F>
decltype(auto) in_handler_span(const qmk_logger::Span& span, F&& step) {
  if (!span.is_enabled() || qmk_logger::is_entered(span.record())) {
    return std::forward<F>(step)();
  }
  return qmk_logger::in_span(span, std::forward<F>(step));
}

}  // namespace tarnwick::probe
