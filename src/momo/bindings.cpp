/*
 * Opens a module library and resolves a fixed list of symbols into a table. A symbol that cannot
 * be found does not fail the opening: its error is stored in its slot, and a caller meets it only
 * when asking for that function.
 */
#include "momo/bindings.h"

#include <dlfcn.h>

#include <string>

namespace tarnwick::momo {
namespace {

// Indexed by the value of Symbol, so the order must match the enum exactly: ExecuteCheck has value
// 9 and is the tenth name.
constexpr std::array<std::string_view, kSymbolCount> kNames = {
    "GetApiLevel",           "InitializeModule",         "CleanupModule",
    "GetModuleInformation",  "GetModuleInformationSync", "CreateSensorInstance",
    "DestroySensorInstance", "ExecuteSensorScan",        "ExecuteMetaScan",
    "ExecuteCheck",
};

// dlerror clears its state when read, so the text is copied at once and a second call would get
// null.
std::string last_dl_error() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown dynamic loader error");
}

}  // namespace

std::string_view symbol_name(Symbol symbol) { return kNames[static_cast<std::size_t>(symbol)]; }

std::expected<Bindings, DlError> Bindings::open(const char* library) {
  dlerror();
  void* handle = dlopen(library, RTLD_LAZY | RTLD_NODELETE);
  if (!handle) return std::unexpected(DlError{DlError::Step::DlOpen, last_dl_error()});
  Bindings bindings;
  bindings.handle = handle;
  for (std::size_t i = 0; i < kSymbolCount; ++i) {
    const std::string name(kNames[i]);
    // Drops any older error, so that a failure read after dlsym belongs to this name.
    dlerror();
    void* address = dlsym(handle, name.c_str());
    if (const char* failure = dlerror(); failure || !address) {
      bindings.symbols[i] = std::unexpected(
          DlError{DlError::Step::DlSym, failure ? failure : name + ": symbol is null"});
    } else {
      bindings.symbols[i] = address;
    }
  }
  return bindings;
}

}  // namespace tarnwick::momo
