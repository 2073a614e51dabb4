#include "scheduler/error.h"

#include <fmt/format.h>

namespace tarnwick::scheduler {

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::MomoSourceShutDown:
      return "MomoSource has shut down";
    case ErrorKind::NoHost:
      return "No host in sensor settings";
    case ErrorKind::ZeroInterval:
      return "Invalid scan interval (0s)";
    case ErrorKind::TimeOfDayOutOfRange:
      return fmt::format("Invalid time of day ({}s, must be below 86400s)",
                         time_of_day.value_or(0));
  }
  // Reached only if `kind` holds a value outside the enumerators; each listed case returns above.
  return "Unknown scheduler error";
}

}  // namespace tarnwick::scheduler
