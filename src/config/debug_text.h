#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qmk_logger/config.h"

// Small pieces of the hand-written debug forms of the configuration records.
namespace tarnwick::config {

// The text in double quotes, with quotes, backslashes and control characters escaped and bytes
// that are not UTF-8 as \xhh (the logger's debug form).
std::string debug_quoted(std::string_view text);
// The same escapes without the surrounding quotes.
std::string debug_escaped(std::string_view text);
// A path's bytes, quoted like a text.
std::string debug_path(const std::filesystem::path& path);
// "300s".
std::string debug_seconds(std::chrono::seconds seconds);
// "Trace", "Debug", "Info", "Warn", "Error", "Off".
std::string debug_level(qmk_logger::Level level);

template <typename T, typename F>
std::string debug_optional(const std::optional<T>& value, F&& render) {
  return value ? "Some(" + render(*value) + ")" : std::string("None");
}

}  // namespace tarnwick::config
