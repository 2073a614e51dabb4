/*
 * Gives capabilities their text form, alone or as a set in braces.
 */
#include "momo/capability.h"

namespace tarnwick::momo {

std::string_view capability_name(Capability capability) {
  switch (capability) {
    case Capability::PersistentData:
      return "PersistentData";
  }
  return "Unknown";
}

std::string CapabilitySet::debug() const {
  std::string out = "{";
  bool first = true;
  // Members are tested in the order of this list, and a capability not listed here would not
  // appear in the output.
  for (Capability member : {Capability::PersistentData}) {
    if (!contains(member)) continue;
    if (!first) out += ", ";
    out += capability_name(member);
    first = false;
  }
  out += "}";
  return out;
}

}  // namespace tarnwick::momo
