#include "scheduler/wall_time.h"

#include <ctime>

#include <fmt/format.h>

#include "scheduler/trigger_at.h"

namespace tarnwick::scheduler {

std::uint32_t utc_time_of_day(std::chrono::system_clock::time_point now) {
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const std::int64_t day = kDay;
  std::int64_t of_day = seconds % day;
  if (of_day < 0) {
    of_day += day;
  }
  return static_cast<std::uint32_t>(of_day);
}

std::string local_clock_text(std::chrono::system_clock::time_point now) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    // Out of the C library's range: the UTC time of day still says when it happened.
    const std::uint32_t of_day = utc_time_of_day(now);
    return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
  }
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace tarnwick::scheduler
