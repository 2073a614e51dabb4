#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "momo/momo_store.h"
#include "momo_c_api.h"

namespace tarnwick::momo {

enum class LoadErrorKind { CreateDirectories, ReadDirectories };

// The failure of the whole loading step; it ends the probe (status 4).
struct LoadError {
  LoadErrorKind kind = LoadErrorKind::ReadDirectories;
  std::error_code cause = {};

  // "Failed to create momo directories" / "Failed to read momo directories" (without the cause).
  std::string display() const;
};

// Loads every module subdirectory of `directory` (the "quenmark" directory) in the order the
// operating system lists them. Modules that fail are logged and skipped and use up no context
// number. Log target momo::load.
std::expected<MomoStore, LoadError> load_modules(const std::filesystem::path& directory,
                                                 MomoCallback callback);

// The start-up's directory preparation: when `base` cannot be examined, creates "<base>/shared"
// and "<base>/quenmark" (mode 0755, with missing parents); then loads from "<base>/quenmark".
std::expected<MomoStore, LoadError> prepare_momo_directories(const std::filesystem::path& base,
                                                             MomoCallback callback);

}  // namespace tarnwick::momo
