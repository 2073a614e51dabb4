/*
 * Turns the failure of a plug-in call into fixed display text; only an Operation failure adds a
 * value, the signed status.
 */
#include "momo/call_error.h"

#include <fmt/format.h>

namespace tarnwick::momo {

std::string CallError::display() const {
  switch (kind) {
    case CallErrorKind::Operation:
      return fmt::format("Operation returned {}", status);
    case CallErrorKind::MissingSymbol:
      return "Expected function, got error.";
    case CallErrorKind::SettingsTooLargeCreate:
      return "Settings too large for sensor instance creation";
    case CallErrorKind::SettingsTooLargeMetaScan:
      return "Settings too large for metascan";
    case CallErrorKind::SettingsTooLargeCheck:
      return "Settings too large for check";
  }
  // Reached only when kind holds a value outside the enumerators; the switch has no default, so
  // compilers can warn about an unhandled one.
  return "Unknown plug-in call failure";
}

}  // namespace tarnwick::momo
