#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tarnwick::momo::testing {

using tarnwick::testing::TempDir;

// A module directory "<temp>/quenmark" assembled from symbolic links to built test modules.
class ModuleDir {
 public:
  ModuleDir();

  const std::filesystem::path& base() const { return temp_.path(); }
  std::filesystem::path quenmark() const { return temp_.path() / "quenmark"; }

  // Links "<quenmark>/<name>" to the module directory `target`.
  void link(const std::string& name, const std::filesystem::path& target) const;
  // Links the module `module` of the loader set under its own name.
  void link_loader_module(const std::string& module) const;

 private:
  TempDir temp_;
};

}  // namespace tarnwick::momo::testing
