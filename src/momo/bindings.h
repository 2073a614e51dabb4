#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "momo/module_error.h"
#include "momo_c_api.h"

namespace tarnwick::momo {

// The ten symbols in the order they are resolved.
enum class Symbol : std::size_t {
  GetApiLevel,
  InitializeModule,
  CleanupModule,
  GetModuleInformation,
  GetModuleInformationSync,
  CreateSensorInstance,
  DestroySensorInstance,
  ExecuteSensorScan,
  ExecuteMetaScan,
  ExecuteCheck,
};
inline constexpr std::size_t kSymbolCount = 10;

std::string_view symbol_name(Symbol symbol);

// The binding table of one opened library: its handle and, per symbol, the resolved address or
// the loader's failure. Nothing is called while binding.
struct Bindings {
  void* handle = nullptr;
  std::array<std::expected<void*, DlError>, kSymbolCount> symbols;

  // Opens `library` with lazy binding; RTLD_NODELETE keeps it mapped even if it is ever closed,
  // because a module's threads may still be running its code.
  static std::expected<Bindings, DlError> open(const char* library);

  // The resolved function, or null when the symbol did not resolve.
  template <class Fn>
  Fn function(Symbol symbol) const {
    const auto& entry = symbols[static_cast<std::size_t>(symbol)];
    return entry ? reinterpret_cast<Fn>(*entry) : nullptr;
  }
};

}  // namespace tarnwick::momo
