#pragma once

#include "qmk_logger/otel_span_data.h"

namespace tarnwick::qmk_logger {

// Random, never all zero (an all-zero id is invalid in the protocol).
TraceId random_trace_id();
SpanId random_span_id();

}  // namespace tarnwick::qmk_logger
