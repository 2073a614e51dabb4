#include "qmk_logger/timestamp.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>

#include "qmk_logger/civil_time.h"

namespace tarnwick::qmk_logger {

std::optional<Timestamp> read_clock() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  // Widened before multiplying, so a 32-bit tv_sec cannot overflow; nanoseconds below a
  // microsecond are cut off.
  return Timestamp(std::chrono::microseconds(static_cast<std::int64_t>(now.tv_sec) * 1'000'000 +
                                             now.tv_nsec / 1000));
}

std::string format_timestamp(std::optional<Timestamp> time) {
  if (!time) return "<unknown time>";
  const std::int64_t micros = time->time_since_epoch().count();
  // Rounding down keeps the fraction in 0..999999 before 1970: -1 microsecond gives second -1,
  // fraction 999999.
  const std::int64_t seconds = floor_div(micros, 1'000'000);
  const std::int64_t fraction = micros - seconds * 1'000'000;
  const CivilTime date = civil_from_unix_seconds(seconds);
  std::string year;
  if (date.year > 9999) {
    year = fmt::format("+{}", date.year);
  } else if (date.year < 0) {
    // The width would count the minus sign: year -5 must give "-0005", not "-005".
    year = fmt::format("-{:04}", -date.year);
  } else {
    year = fmt::format("{:04}", date.year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, date.month, date.day,
                     date.hour, date.minute, date.second, fraction);
}

}  // namespace tarnwick::qmk_logger
