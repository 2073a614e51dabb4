#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The quoted debug form of texts and paths, shared by log fields, error texts and the debug
// forms of records, so that one text reads the same wherever it is shown.
namespace tarnwick::qmk_logger {

// The two-character escape of a double quote, backslash, line feed, carriage return, tab or NUL,
// or empty for any other byte. The debug form below, the byte-string form of payloads and YAML's
// double-quoted form all write these the same.
constexpr std::string_view short_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      return {};
  }
}

// Appends the text with escapes and without quotes: backslash and double quote get a backslash;
// line feed, carriage return, tab and NUL are \n, \r, \t and \0; other control characters
// (U+0000 to U+001F, U+007F, U+0080 to U+009F) are \u{hex}; every byte that is not part of a valid
// UTF-8 sequence is \xhh. Everything else, other characters outside ASCII included, stays as it is.
void append_debug_escaped(std::string& out, std::string_view text);

// The escaped text without quotes.
std::string debug_escaped(std::string_view text);

// The escaped text in double quotes.
std::string debug_quoted(std::string_view text);

// A path's bytes, quoted like a text (a path may hold bytes that are not UTF-8).
std::string debug_quoted_path(const std::filesystem::path& path);

}  // namespace tarnwick::qmk_logger
