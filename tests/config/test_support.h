#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/env_layer.h"
#include "config/node.h"
#include "config/yaml_layer.h"
#include "support/temp_dir.h"

namespace tarnwick::config::testing {

using tarnwick::config::Node;

// The value of key "v" of a YAML document, tagged as coming from the file layer.
inline Node yaml_value(const std::string& yaml) {
  auto layer = tarnwick::config::yaml_layer(
      "v: " + yaml, tarnwick::config::Source{tarnwick::config::SourceKind::File, "test.yaml"});
  EXPECT_TRUE(layer.has_value()) << layer.error();
  if (!layer) return Node();
  return layer->entries().at("v");
}

inline Node yaml_root(const std::string& yaml) {
  auto layer = tarnwick::config::yaml_layer(
      yaml, tarnwick::config::Source{tarnwick::config::SourceKind::File, "test.yaml"});
  EXPECT_TRUE(layer.has_value()) << layer.error();
  return layer ? *layer : Node();
}

// Clears every TARNWICK__ variable (any letter case) and sets the given ones; the destructor
// puts the environment back as it was.
class ScopedEnvironment {
 public:
  ScopedEnvironment() : ScopedEnvironment(std::vector<std::pair<std::string, std::string>>{}) {}
  ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> set)
      : ScopedEnvironment(std::vector<std::pair<std::string, std::string>>(set)) {}
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const auto& [name, value] : tarnwick::config::process_environment()) {
      if (matches(name)) {
        saved_.emplace_back(name, value);
        ::unsetenv(name.c_str());
      }
    }
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : tarnwick::config::process_environment()) {
      if (matches(name)) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  static bool matches(const std::string& name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return upper.find("TARNWICK__") != std::string::npos;
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

using tarnwick::testing::TempDir;

}  // namespace tarnwick::config::testing
