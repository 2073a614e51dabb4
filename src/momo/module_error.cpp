/*
 * Builds the log text for a module that could not be loaded. Each kind reads only the fields that
 * belong to it, so whoever creates the error must fill those in; a loader failure is nested in its
 * debug form.
 */
#include "momo/module_error.h"

#include <fmt/format.h>

#include "momo/quote.h"

namespace tarnwick::momo {

std::string DlError::debug() const {
  return fmt::format("{}({})", step == Step::DlOpen ? "DlOpen" : "DlSym", debug_quote(message));
}

// A status of -3 ends the initialization text with "returned -3".
std::string MonitoringModuleError::display() const {
  switch (kind) {
    case MonitoringModuleErrorKind::Load:
      return fmt::format("could not load monitoring module at {}: `{}`", debug_path(path),
                         dl_error.debug());
    case MonitoringModuleErrorKind::InvalidUnicode:
      return fmt::format("Invalid unicode in module path: {}", debug_path(path));
    case MonitoringModuleErrorKind::UnsupportedApiLevel:
      return fmt::format("api level `{}` is not supported", api_level);
    case MonitoringModuleErrorKind::Initialization:
      return fmt::format("initialization of monitoring module at {} returned {}", debug_path(path),
                         status);
    case MonitoringModuleErrorKind::LoadingMimFailed:
      return "loading MIM failed";
    // The decoder's own description stays in decode_error and is not part of this text.
    case MonitoringModuleErrorKind::DecodeMim:
      return "could not decode MIM";
    case MonitoringModuleErrorKind::MissingSymbol:
      return "Expected function, got error.";
  }
  // Only a kind outside the enumerators gets here.
  return "unknown monitoring module failure";
}

}  // namespace tarnwick::momo
