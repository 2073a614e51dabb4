#include "config/debug_text.h"

#include <fmt/format.h>

namespace tarnwick::config {

std::string debug_quoted(std::string_view text) { return "\"" + debug_escaped(text) + "\""; }

std::string debug_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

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
  return "Off";
}

}  // namespace tarnwick::config
