#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarnwick::qmk_logger {

// Microseconds since 1970 in UTC: wide enough for every time the system clock can give.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The current time; absent when the system clock cannot be read.
std::optional<Timestamp> read_clock();

// RFC 3339 in UTC with microseconds, "2026-03-01T07:05:09.000042Z"; a year above 9999 gets a
// leading "+". Absent time gives "<unknown time>".
std::string format_timestamp(std::optional<Timestamp> time);

}  // namespace tarnwick::qmk_logger
