/*
 * Maps each failure to the text and code sent to the core and to a separate form for the log. The
 * set of missing capabilities is read for MissingCapabilities alone.
 */
#include "momo_source/instance/failure_kind.h"

namespace tarnwick::momo_source::instance {

std::string FailureKind::display() const {
  switch (kind) {
    case Kind::Creation:
      return "Sensor creation failed";
    case Kind::MissingCapabilities:
      return "Sensor is incompatible, due to missing capabilities " + missing.debug();
    case Kind::Destruction:
      return "Sensor destruction failed";
    case Kind::Timeout:
      return "Instance action timed out";
    case Kind::Simulation:
      return "#O34";
  }
  return {};
}

std::string FailureKind::debug() const {
  switch (kind) {
    case Kind::Creation:
      return "Creation";
    case Kind::MissingCapabilities:
      return "MissingCapabilities(" + missing.debug() + ")";
    case Kind::Destruction:
      return "Destruction";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Simulation:
      return "Simulation";
  }
  return {};
}

// Creation, Destruction and Timeout share 103, so the core can tell them apart by the message text
// but not by the code. The return after the switch covers values outside the enumerators.
int FailureKind::error_code() const {
  switch (kind) {
    case Kind::MissingCapabilities:
      return 102;
    case Kind::Simulation:
      return 34;
    case Kind::Creation:
    case Kind::Destruction:
    case Kind::Timeout:
      return 103;
  }
  return 103;
}

}  // namespace tarnwick::momo_source::instance
