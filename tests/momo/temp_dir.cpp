/*
 * Makes a uniquely named temporary directory and fills its quenmark subdirectory with symbolic
 * links to module directories, so removing the tree deletes the links and leaves their targets
 * alone.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "test_modules/paths.h"

namespace momo_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "momo-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

ModuleDir::ModuleDir() { std::filesystem::create_directory(quenmark()); }

void ModuleDir::link(const std::string& name, const std::filesystem::path& target) const {
  std::filesystem::create_directory_symlink(target, quenmark() / name);
}

void ModuleDir::link_loader_module(const std::string& module) const {
  link(module, std::filesystem::path(TEST_MODULES_LOADER_DIR) / "quenmark" / module);
}

}  // namespace momo_test
