#pragma once

// The W3C Trace Context form of a trace context in NATS message headers: a "traceparent" header
// and an optional "tracestate" list. Only the encoding lives here; what a handler or a publisher
// does with a context (continue a caller's trace, carry the current one on) is theirs.

#include <optional>
#include <string>
#include <string_view>

#include "nats_client/message.h"
#include "qmk_logger/otel_context.h"

namespace tarnwick::nats_client {

inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";

// The context of a "traceparent" value: version, trace ID, parent ID and flags as lower-case
// hex; version ff and all-zero IDs are refused, and a later version may append fields after a
// hyphen. Only the sampled bit of the flags is kept. Nothing when the value does not parse.
std::optional<qmk_logger::TraceContext> parse_traceparent(std::string_view value);

// A "tracestate" list in its canonical form (members without the optional white space, empty
// members left out); nothing when the list is not valid, which drops the whole list.
std::optional<std::string> parse_tracestate(std::string_view value);

// "00-<32 hex trace ID>-<16 hex span ID>-<2 hex flags, sampled bit only>".
std::string format_traceparent(const qmk_logger::TraceContext& context);

// Whether `headers` hold a "traceparent" header, the name compared exactly.
bool has_traceparent(const Headers& headers);

// The context that `headers` carry: the first "traceparent" header's, with the trace state of
// every "tracestate" header joined in their order into one list (an invalid list leaves the
// state empty). Nothing when there is no "traceparent" header or its value does not parse.
std::optional<qmk_logger::TraceContext> read_trace_context(const Headers& headers);

// The headers that carry `context`: "traceparent" and, when the state is not empty,
// "tracestate". None for a context with an all-zero trace or span ID, which names no trace.
Headers trace_context_headers(const qmk_logger::TraceContext& context);

}  // namespace tarnwick::nats_client
