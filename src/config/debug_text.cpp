/*
 * Renders paths, durations, log levels and quoted text for the debug forms of the configuration
 * records, leaving the quoting and escaping to the logger library so both print alike.
 */
#include "config/debug_text.h"

#include <fmt/format.h>

#include "qmk_logger/debug_text.h"

namespace tarnwick::config {

std::string debug_quoted(std::string_view text) { return qmk_logger::debug_quoted(text); }

std::string debug_escaped(std::string_view text) { return qmk_logger::debug_escaped(text); }

std::string debug_path(const std::filesystem::path& path) {
  return qmk_logger::debug_quoted_path(path);
}

// A negative count keeps its sign: -5 gives "-5s".
std::string debug_seconds(std::chrono::seconds seconds) {
  return fmt::format("{}s", seconds.count());
}

std::string debug_level(qmk_logger::Level level) {
  switch (level) {
    case qmk_logger::Level::Trace:
      return "Trace";
    case qmk_logger::Level::Debug:
      return "Debug";
    case qmk_logger::Level::Info:
      return "Info";
    case qmk_logger::Level::Warn:
      return "Warn";
    case qmk_logger::Level::Error:
      return "Error";
    case qmk_logger::Level::Off:
      return "Off";
  }
  // Reached only by a value outside the named enumerators.
  return "Off";
}

}  // namespace tarnwick::config
