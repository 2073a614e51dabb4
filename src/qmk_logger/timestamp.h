#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qmk_logger {

// RFC 3339 in UTC with microseconds, "2026-03-01T07:05:09.000042Z"; a year above 9999 gets a
// leading "+". Absent time gives "<unknown time>".
std::string format_timestamp(std::optional<std::chrono::system_clock::time_point> time);

}  // namespace qmk_logger
