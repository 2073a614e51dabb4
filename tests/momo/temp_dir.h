#pragma once

#include <filesystem>
#include <string>

namespace momo_test {

// A private directory below the system's temporary directory, removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

}  // namespace momo_test
