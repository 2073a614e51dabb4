/*
 * Fills a temporary directory with symbolic links to module directories, so that a test chooses
 * which modules are found there without copying them.
 */
#include "temp_dir.h"

#include "test_modules/paths.h"

namespace tarnwick::momo::testing {

ModuleDir::ModuleDir() { std::filesystem::create_directory(quenmark()); }

void ModuleDir::link(const std::string& name, const std::filesystem::path& target) const {
  std::filesystem::create_directory_symlink(target, quenmark() / name);
}

void ModuleDir::link_loader_module(const std::string& module) const {
  link(module, std::filesystem::path(TEST_MODULES_LOADER_DIR) / "quenmark" / module);
}

}  // namespace tarnwick::momo::testing
