#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/cli_layer.h"
#include "config/config.h"
#include "config/node.h"

namespace tarnwick::config {

enum class ConfigLoadErrorKind { Read, Invalid };

struct ConfigLoadError {
  ConfigLoadErrorKind kind;
  std::string text;  // the system's error description for Read; the reason for Invalid

  // "Failed to read config file: <text>" or "Invalid configuration: <text>."
  std::string display() const;
};

struct LoadRequest {
  // The file named by the command line's `config` option; when absent, TARNWICK__CONFIG_FILE
  // (matched exactly) names it, and without either there is no file.
  std::optional<std::filesystem::path> config_file;
  CliLayer command_line;
};

// Builds the four layers (command line over file over environment over defaults), takes the
// NATS credentials whole from the highest layer that has them, reads the joined tree into a
// Config and, only on success, removes every variable the environment layer read.
std::expected<Config, ConfigLoadError> load(const LoadRequest& request);

// Joins layers, highest first: a present value is kept, maps are joined key by key.
Node join(const std::vector<const Node*>& layers_highest_first);

}  // namespace tarnwick::config
