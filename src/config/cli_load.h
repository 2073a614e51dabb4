#pragma once

#include <expected>

#include "config/cli.h"
#include "config/cli_layer.h"
#include "config/config.h"
#include "config/load.h"

namespace tarnwick::config {

// The command-line layer: every given option at its key path, in the written forms of the
// configuration; nothing for options that were not given.
config::CliLayer to_layer(const Cli& cli);

// Loads the configuration with the command line as the highest layer. The subcommand is not
// looked at; take it out first.
std::expected<config::Config, config::ConfigLoadError> load_config(const Cli& cli);

}  // namespace tarnwick::config
