/*
 * Converts levels to their written forms and reads them back from text. parse_level tries the
 * number form first and then compares the text with each level_name result, so a change to those
 * words also changes what is accepted.
 */
#include "qmk_logger/level.h"

#include <cctype>
#include <optional>

namespace tarnwick::qmk_logger {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Off:
      return "off";
  }
  // Reached only by a value outside the enumerators.
  return "off";
}

std::string_view level_column(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "  OFF";
  }
  return "  OFF";
}

namespace {

// Only a is lowered, so b must already be lower case, as the level_name results are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

std::optional<Level> level_from_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping as soon as the value passes 5 keeps long digit strings from overflowing: "12" is
    // rejected at its second digit, while "+03" gives 3, which is Info.
    if (value > 5) return std::nullopt;
  }
  // The written numbers run against the enum's own order, so they need this table and not a cast.
  static constexpr Level kByNumber[] = {Level::Off,  Level::Error, Level::Warn,
                                        Level::Info, Level::Debug, Level::Trace};
  return kByNumber[value];
}

}  // namespace

std::expected<Level, std::string> parse_level(std::string_view text) {
  if (auto level = level_from_number(text)) return *level;
  static constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info,
                                      Level::Warn,  Level::Error, Level::Off};
  for (Level level : kLevels) {
    if (equals_ignoring_case(text, level_name(level))) return level;
  }
  return std::unexpected(std::string(kLevelError));
}

}  // namespace tarnwick::qmk_logger
