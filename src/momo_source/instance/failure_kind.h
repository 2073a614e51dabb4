#pragma once

#include <string>

#include "momo/capability.h"

namespace tarnwick::momo_source::instance {

// Why an instance is unusable. The display text is the error message the core receives.
struct FailureKind {
  enum class Kind { Creation, MissingCapabilities, Destruction, Timeout, Simulation };

  Kind kind;
  momo::CapabilitySet missing{};  // only meaningful for MissingCapabilities

  static FailureKind creation() { return {Kind::Creation}; }
  static FailureKind missing_capabilities(momo::CapabilitySet set) {
    return {Kind::MissingCapabilities, set};
  }
  static FailureKind destruction() { return {Kind::Destruction}; }
  static FailureKind timeout() { return {Kind::Timeout}; }
  static FailureKind simulation() { return {Kind::Simulation}; }

  // The two zombie kinds: a plug-in call may still run, or the plug-in may still hold the
  // instance, so nothing may call it again.
  bool is_zombie() const { return kind == Kind::Destruction || kind == Kind::Timeout; }

  // "Sensor creation failed", "Sensor is incompatible, due to missing capabilities {…}", ...
  std::string display() const;
  // "Creation", "MissingCapabilities({PersistentData})", ...
  std::string debug() const;
  // The error code of the error result sent to the core (103, 102 or 34).
  int error_code() const;

  friend bool operator==(const FailureKind&, const FailureKind&) = default;
};

}  // namespace tarnwick::momo_source::instance
