/*
 * Builds the escaped form of a text by walking it one UTF-8 sequence at a time. The quoting
 * helpers all go through the one append function, so their escapes agree.
 */
#include "qmk_logger/debug_text.h"

#include <fmt/format.h>

#include <iterator>

#include "qmk_logger/utf8.h"

namespace tarnwick::qmk_logger {

void append_debug_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text, i);
    // Only the one bad byte is consumed, so decoding resumes at the next: the bytes ff 41 give
    // \xff and then A.
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
      continue;
    }
    if (length > 1) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xc2 && second <= 0x9f) {
        // U+0080 to U+009F are control characters too (U+009B starts a terminal sequence).
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", second);
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    if (const std::string_view escape = short_escape(text[i]); !escape.empty()) {
      out += escape;
    } else if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
}

std::string debug_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_debug_escaped(out, text);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_debug_escaped(out, text);
  out += '"';
  return out;
}

std::string debug_quoted_path(const std::filesystem::path& path) {
  return debug_quoted(path.native());
}

}  // namespace tarnwick::qmk_logger
