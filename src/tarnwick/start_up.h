#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/cli.h"
#include "config/config.h"
#include "tarnwick/main_error.h"

// The probe's orchestration: the start-up that wires every component, then the run phase and the
// shutdown ("tarnwick/run_phase.h").
namespace tarnwick {

inline constexpr std::string_view kProgramName = "tarnwick";
inline constexpr std::string_view kVersion = "3.6.1";
inline constexpr std::string_view kEndpointTitle = "Tarnwick for VELK";

// The source revision of the build (40 lower-case hex digits) followed by its suffix ("-dirty"
// for a modified source tree).
std::string revision_info();

// The start-up banner, "Revision info: ..." and, with slim, "Slim mode activated".
void print_banner(const config::Config& config);

// The whole sequence after the runtime exists: shutdown token, signal handler, logging, the
// one-shot subcommand, then start-up, run and shutdown. Success once the probe has shut down;
// an error of start-up otherwise. A main task that failed ends the process with status 1 after
// the shutdown, with a line on standard error.
boost::asio::awaitable<MainError> start_up_and_run(config::Config config,
                                                   config::Subcommand subcommand);

}  // namespace tarnwick
