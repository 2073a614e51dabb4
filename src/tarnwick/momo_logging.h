#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protobuf_messages/momo.h"
#include "qmk_logger/level.h"

// Log lines that monitoring modules send through the plug-in callback, turned into events of the
// probe's own log so that they share its outputs and its filter.
namespace tarnwick {

inline constexpr const char* kMomoLoggingTarget = "tarnwick::callback::momo_logging";

// "FATAL", "ALERT", "CRITICAL", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG" for 0 to 7; "FATAL"
// for anything else, negative values included.
std::string_view momo_severity_name(std::int32_t severity);

// The event level of a runtime line: ERROR for 0 to 3 and for unknown values, WARN for 4, INFO
// for 5 and 6, DEBUG for 7. Sensor lines are always INFO.
qmk_logger::Level momo_runtime_level(std::int32_t severity);

// Emits at most one event (target tarnwick::callback::momo_logging). `identity` is the module
// key; without one the module is named "unknown". A message without a context, or whose context
// has no entry, emits nothing. Safe on any thread; keeps no state.
void momo_log(std::optional<std::string_view> identity, const autogen::momo::LogMessage& message);

}  // namespace tarnwick
