#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::scheduler {

enum class ErrorKind {
  // The momo source's inbound queue is closed; the unsent command is dropped with the error.
  MomoSourceShutDown,
  // A Create with an Interval trigger whose settings have no "host".
  NoHost,
  // A Create with an Interval trigger of 0 s: the offset algorithm takes remainders by it.
  ZeroInterval,
  // A Create with an At trigger holding a time of day outside 0..86399 s.
  TimeOfDayOutOfRange,
};

struct Error {
  ErrorKind kind;
  // The offending time of day, for TimeOfDayOutOfRange.
  std::optional<std::uint32_t> time_of_day;

  // "MomoSource has shut down", "No host in sensor settings", ...
  std::string display() const;

  static Error momo_source_shut_down() { return {ErrorKind::MomoSourceShutDown, std::nullopt}; }
  static Error no_host() { return {ErrorKind::NoHost, std::nullopt}; }
  static Error zero_interval() { return {ErrorKind::ZeroInterval, std::nullopt}; }
  static Error time_of_day_out_of_range(std::uint32_t value) {
    return {ErrorKind::TimeOfDayOutOfRange, value};
  }
};

}  // namespace tarnwick::scheduler
