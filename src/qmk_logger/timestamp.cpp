#include "qmk_logger/timestamp.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>

namespace qmk_logger {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, valid for every 64-bit day count the
// clock can give.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

std::optional<Timestamp> read_clock() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  return Timestamp(std::chrono::microseconds(static_cast<std::int64_t>(now.tv_sec) * 1'000'000 +
                                             now.tv_nsec / 1000));
}

std::string format_timestamp(std::optional<Timestamp> time) {
  if (!time) return "<unknown time>";
  const std::int64_t micros = time->time_since_epoch().count();
  const std::int64_t seconds = floor_div(micros, 1'000'000);
  const std::int64_t fraction = micros - seconds * 1'000'000;
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  std::string year;
  if (date.year > 9999) {
    year = fmt::format("+{}", date.year);
  } else if (date.year < 0) {
    year = fmt::format("-{:04}", -date.year);
  } else {
    year = fmt::format("{:04}", date.year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, date.month, date.day,
                     second_of_day / 3600, (second_of_day / 60) % 60, second_of_day % 60, fraction);
}

}  // namespace qmk_logger
