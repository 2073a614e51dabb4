#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::qmk_logger {

// In order of growing severity. A threshold of level L admits L and every more severe level;
// Off admits nothing, and no event is ever at Off.
enum class Level { Trace, Debug, Info, Warn, Error, Off };

// True when an event at `level` passes a threshold of `threshold`.
constexpr bool admits(Level threshold, Level level) {
  return level != Level::Off && static_cast<int>(level) >= static_cast<int>(threshold);
}

// The written form: "trace", "debug", "info", "warn", "error", "off".
std::string_view level_name(Level level);

// The five-column form used in log lines: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_column(Level level);

// The text of every level error, shared with the configuration readers.
inline constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// A level word (any letter case) or a number 0-5 (0 off ... 5 trace), as in filter directives.
std::expected<Level, std::string> parse_level(std::string_view text);

}  // namespace tarnwick::qmk_logger
