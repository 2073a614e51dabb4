#include "momo_source/error.h"

#include <fmt/format.h>

namespace tarnwick::momo_source {

std::string MomoSourceError::display() const {
  switch (kind) {
    case MomoSourceErrorKind::MomoNotFound:
      return "Failed to find momo";
    case MomoSourceErrorKind::DifferentMomo:
      return "New create for existing instance but with a different momo: " + name;
    case MomoSourceErrorKind::NoRequirements:
      // The operators' tooling matches this text as it stands, without a closing parenthesis.
      return fmt::format(
          "No requirements registered, ignoring request (module id: {}, sensor name: {}", module_id,
          name);
    case MomoSourceErrorKind::NoCreatingEvent:
      return "No instance (and not an event which creates one): " + event;
  }
  return {};
}

}  // namespace tarnwick::momo_source
