#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::momo {

enum class CallErrorKind {
  Operation,               // the module returned a non-zero status
  MissingSymbol,           // the symbol did not resolve; the module was not called
  SettingsTooLargeCreate,  // the encoded settings exceed 32 bits of length
  SettingsTooLargeMetaScan,
  SettingsTooLargeCheck,
};

// The failure of one plug-in operation. The momo source only needs its display text.
struct CallError {
  CallError() = default;
  explicit CallError(CallErrorKind kind_of, std::int32_t status_of = 0)
      : kind(kind_of), status(status_of) {}

  CallErrorKind kind = CallErrorKind::Operation;
  std::int32_t status = 0;  // Operation

  // "Operation returned <status>" (signed), "Expected function, got error.",
  // "Settings too large for sensor instance creation" / "... for metascan" / "... for check".
  std::string display() const;
  friend bool operator==(const CallError&, const CallError&) = default;
};

}  // namespace tarnwick::momo
