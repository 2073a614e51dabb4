#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::qmk_logger {

// Reads one environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The colour support of a stream by the usual terminal conventions: 0 none, 1 basic colours,
// 2 256 colours, 3 truecolour. `is_terminal` tells whether the stream is a terminal.
int colour_level(const EnvLookup& env, bool is_terminal);

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Console colours are used from 256-colour support on, as the check rates standard error.
bool console_colours(const EnvLookup& env, bool stderr_is_terminal);

}  // namespace tarnwick::qmk_logger
