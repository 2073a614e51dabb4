#pragma once

#include <cstdio>
#include <optional>

#include "config/cli.h"
#include "config/config.h"
#include "tarnwick/main_error.h"

namespace tarnwick {

// Serves a subcommand that prints and ends: the result is its outcome. For service-run (after
// its warning) and for no subcommand it returns nothing: the probe goes on to run.
std::optional<MainError> serve_one_shot(const config::Config& config,
                                        const config::Subcommand& subcommand, std::FILE* out);

}  // namespace tarnwick
