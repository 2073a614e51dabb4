#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/node.h"

namespace tarnwick::config {

struct EnvironmentLayer {
  Node tree;
  // The exact names of every variable whose (trimmed) name begins with TARNWICK__ in any letter
  // case and is valid UTF-8: what the loader removes after a successful load.
  std::vector<std::string> names;
};

// Builds the environment layer from name/value pairs: the prefix matched without regard to
// case, "__" nesting, keys lower-cased, "true"/"false" and decimal integers typed (keeping their
// text for readers that want a text), everything else a text.
EnvironmentLayer environment_layer(const std::vector<std::pair<std::string, std::string>>& vars);

// The process environment as name/value pairs.
std::vector<std::pair<std::string, std::string>> process_environment();

// The text without the characters that Unicode counts as white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tarnwick::config
