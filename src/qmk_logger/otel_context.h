#pragma once

// The OpenTelemetry context of the logging framework's spans, for propagating traces across
// processes (the W3C text forms are the caller's business).

#include <cstdint>
#include <optional>
#include <string>

#include "qmk_logger/otel_span_data.h"
#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger {

struct TraceContext {
  TraceId trace_id{};
  SpanId span_id{};
  // Bit 0 is "sampled"; the other bits have no meaning yet.
  std::uint8_t trace_flags = 0x01;
  // The W3C list form, "key=value" entries joined by commas; possibly empty.
  std::string trace_state;

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// The context of the innermost span entered on this thread that the OpenTelemetry output
// tracks. Nothing when that output is off or no such span is entered.
std::optional<TraceContext> current_trace_context();

// Whether the OpenTelemetry output is installed, so that spans may carry a trace context.
bool output_on();

// Makes a context received from another process the parent of `span`: the span continues that
// trace, is exported with that parent and passes its flags and trace state on to its children.
// Children made before the call keep what they had. False when the OpenTelemetry output is off
// or does not track the span.
bool set_remote_parent(const Span& span, const TraceContext& remote);

}  // namespace tarnwick::qmk_logger
