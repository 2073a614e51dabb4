#pragma once

#include <cstdint>

namespace tarnwick::qmk_logger {

// A UTC calendar date and time of day in the proleptic Gregorian calendar.
struct CivilTime {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  unsigned hour;
  unsigned minute;
  unsigned second;
};

// Valid for every 64-bit count of seconds since 1970-01-01T00:00:00Z; shared by the log
// timestamps and the time texts of outgoing messages so both agree on every date.
CivilTime civil_from_unix_seconds(std::int64_t seconds);

// Division rounding towards negative infinity, for splitting times before 1970.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace tarnwick::qmk_logger
