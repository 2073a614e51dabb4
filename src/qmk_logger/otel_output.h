#pragma once

#include <optional>

#include "qmk_logger/config.h"
#include "qmk_logger/otel_env.h"
#include "qmk_logger/output.h"

namespace tarnwick::qmk_logger {

// The OpenTelemetry channel and its tracer provider, or nullopt when it is not enabled or cannot
// be built (then the reason is on standard error).
std::optional<Output> make_otel_output(const OtelConfig& otel);

// The same with the environment read through `env`.
std::optional<Output> make_otel_output(const OtelConfig& otel, const OtelEnvLookup& env);

}  // namespace tarnwick::qmk_logger
