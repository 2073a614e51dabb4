#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/cli.h"
#include "config/config.h"
#include "tarnwick/main_error.h"

namespace tarnwick::main {

// Serves a subcommand that prints and ends: the result is its outcome. For service-run (after
// its warning) and for no subcommand it returns nothing: the probe goes on to run.
std::optional<MainError> serve_one_shot(const config::Config& config,
                                        const cli::Subcommand& subcommand, std::FILE* out);

// The start-up sequence as far as it exists: logging, the subcommand, the probe ID check.
// Returns nothing when the probe would start running.
boost::asio::awaitable<std::optional<MainError>> async_main(config::Config config,
                                                            cli::Subcommand subcommand);

// The whole process for the arguments after the program name; returns the exit status.
int run(const std::vector<std::string>& args);

// The one line written while the probe's run phase does not exist yet.
inline constexpr std::string_view kRunPhaseMissing =
    "tarnwick: the probe's run phase is not built yet; only the one-shot subcommands work";

}  // namespace tarnwick::main
