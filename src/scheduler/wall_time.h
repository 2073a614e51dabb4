#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::scheduler {

// Seconds after midnight UTC, 0 to 86399; the local time zone does not enter.
std::uint32_t utc_time_of_day(std::chrono::system_clock::time_point now);

// The local wall-clock time as "%H:%M:%S", for log lines read by people on site.
std::string local_clock_text(std::chrono::system_clock::time_point now);

}  // namespace tarnwick::scheduler
