#include "momo/load.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <vector>

#include "momo/quote.h"
#include "qmk_logger/log.h"

namespace tarnwick::momo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "momo::load";

// Module directories are created rwxr-xr-x (less if the umask says so): other accounts may read
// and run the modules, but never replace them.
constexpr mode_t kDirectoryMode = 0755;

std::error_code make_directories(const fs::path& path) {
  // Create each missing component ourselves so that every one gets the same mode.
  fs::path partial;
  for (const fs::path& component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), kDirectoryMode) == 0) continue;
    const int failure = errno;
    std::error_code ec;
    if (failure == EEXIST && fs::is_directory(partial, ec)) continue;
    return std::error_code(failure, std::generic_category());
  }
  return {};
}

}  // namespace

std::string LoadError::display() const {
  switch (kind) {
    case LoadErrorKind::CreateDirectories:
      return "Failed to create momo directories";
    case LoadErrorKind::ReadDirectories:
      return "Failed to read momo directories";
  }
  return "Failed to load momo directories";
}

std::expected<MomoStore, LoadError> load_modules(const fs::path& directory, MomoCallback callback) {
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return std::unexpected(LoadError{LoadErrorKind::ReadDirectories, ec});

  std::vector<fs::path> kept;
  for (fs::directory_iterator end; entries != end;) {
    const fs::directory_entry& entry = *entries;
    // Symbolic links are followed; an entry whose status cannot be read is not a directory.
    std::error_code status_error;
    if (entry.is_directory(status_error)) kept.push_back(entry.path());
    entries.increment(ec);
    if (ec) {
      QMK_ERROR(kTarget, "Skipping module", qmk_logger::display("error", ec.message()));
      // The iterator is at its end after a failed increment; what was listed so far stays.
      break;
    }
  }

  QMK_INFO(kTarget, fmt::format("Loading {} modules...", kept.size()));

  MomoStore store;
  std::uint64_t context = 0;
  for (const fs::path& path : kept) {
    auto loaded = MonitoringModule::load(path, context, callback);
    if (!loaded) {
      QMK_WARN(kTarget, "Loading module failed",
               qmk_logger::display("error", loaded.error().display()),
               qmk_logger::display("path", debug_path(path)));
      continue;
    }
    if (!loaded->description.has_meta_data()) {
      QMK_ERROR(kTarget, fmt::format("Mim {} missing metadata", context),
                qmk_logger::display("path", debug_path(path)));
      // The module is released here; its library stays mapped (it was initialised).
      continue;
    }
    const auto& meta = loaded->description.meta_data();
    std::string key = meta.vendor() + "." + meta.name();
    store.key_map[key] = context;
    store.keys.push_back(std::move(key));
    store.modules.push_back(std::move(loaded->module));
    store.descriptions.push_back(std::move(loaded->description));
    ++context;
  }

  QMK_INFO(kTarget, fmt::format("Loaded {} modules.", context));

  store.requirements.reserve(store.descriptions.size());
  for (const auto& description : store.descriptions) {
    store.requirements.push_back(requirement_table(description));
  }
  return store;
}

std::expected<MomoStore, LoadError> prepare_momo_directories(const fs::path& base,
                                                             MomoCallback callback) {
  struct stat info {};
  if (::stat(base.c_str(), &info) != 0) {
    for (const char* sub : {"shared", "quenmark"}) {
      if (std::error_code ec = make_directories(base / sub)) {
        return std::unexpected(LoadError{LoadErrorKind::CreateDirectories, ec});
      }
    }
  }
  return load_modules(base / "quenmark", callback);
}

}  // namespace tarnwick::momo
