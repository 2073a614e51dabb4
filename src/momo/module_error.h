#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick::momo {

// A failure of the dynamic loader, with the step that failed and what dlerror reported.
struct DlError {
  enum class Step { DlOpen, DlSym };
  Step step = Step::DlOpen;
  std::string message = {};

  // `DlOpen("<message, quoted and escaped>")`.
  std::string debug() const;
  friend bool operator==(const DlError&, const DlError&) = default;
};

enum class MonitoringModuleErrorKind {
  Load,
  InvalidUnicode,
  UnsupportedApiLevel,
  Initialization,
  LoadingMimFailed,
  DecodeMim,
  MissingSymbol,
};

// The failure of loading one module. The loader logs it and skips the module.
struct MonitoringModuleError {
  MonitoringModuleError() = default;
  explicit MonitoringModuleError(MonitoringModuleErrorKind kind_of) : kind(kind_of) {}

  MonitoringModuleErrorKind kind;
  std::filesystem::path path;   // library path (Load, Initialization) or directory (InvalidUnicode)
  DlError dl_error;             // Load
  std::uint32_t api_level = 0;  // UnsupportedApiLevel
  std::int32_t status = 0;      // Initialization
  std::string decode_error = {};  // DecodeMim: the decoder's description

  // The fixed phrases, e.g. "api level `4` is not supported" or "loading MIM failed".
  std::string display() const;
};

}  // namespace tarnwick::momo
