#include "config/env_layer.h"

#include <algorithm>

#include "qmk_logger/utf8.h"

extern char** environ;

namespace tarnwick::config {

namespace {

constexpr std::string_view kPrefix = "TARNWICK__";

// The code point of the valid UTF-8 sequence of length len at i.
char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  char32_t cp = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  }
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Folds ASCII letters only and does so by hand, so the match does not depend on the locale.
bool prefix_matches(std::string_view name) {
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// Only the exact lower-case words become booleans, and only an optional minus followed by digits
// becomes a number. "True", "+5", "1.5" and a lone "-" stay texts.
Node typed_value(const std::string& value, const Source& source) {
  if (value == "true") return Node::parsed_text(Node::boolean(true, source), value);
  if (value == "false") return Node::parsed_text(Node::boolean(false, source), value);
  std::string_view digits = value;
  bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  // 2^128 - 1 has 39 digits, so longer input cannot fit and is not tried.
  if (!digits.empty() && digits.size() <= 39 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    UInt128 magnitude = 0;
    bool fits = true;
    for (char c : digits) {
      UInt128 next = magnitude * 10 + static_cast<unsigned>(c - '0');
      // Dividing back detects wrap-around, because a wrapped product no longer yields the old
      // magnitude. Once cleared, the flag stays cleared for the remaining digits.
      if (next / 10 != magnitude) fits = false;
      magnitude = next;
    }
    if (fits) {
      if (auto number = typed_integer(negative, magnitude)) {
        return Node::parsed_text(Node::number(*number, source), value);
      }
    }
  }
  return Node::string(value, source);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = qmk_logger::utf8_sequence_length(s, 0);
    if (len == 0 || !unicode_space(code_point(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    std::size_t len = qmk_logger::utf8_sequence_length(s, start);
    if (len == 0 || start + len != s.size() || !unicode_space(code_point(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

EnvironmentLayer environment_layer(const std::vector<std::pair<std::string, std::string>>& vars) {
  const Source source{SourceKind::Environment, {}};
  EnvironmentLayer layer;
  layer.tree = Node::dict({}, source);

  // Sorted by name so that the result does not depend on the order of the environment.
  std::vector<std::pair<std::string, std::string>> sorted = vars;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [raw_name, raw_value] : sorted) {
    std::string name = qmk_logger::lossy_utf8(raw_name);
    std::string_view trimmed = trim_unicode_space(name);
    if (!prefix_matches(trimmed)) continue;
    if (qmk_logger::is_utf8(raw_name)) layer.names.push_back(raw_name);

    std::string_view rest = trimmed.substr(kPrefix.size());
    std::string dotted;
    for (std::size_t i = 0; i < rest.size();) {
      if (rest.substr(i).starts_with("__")) {
        dotted += '.';
        i += 2;
      } else {
        dotted += rest[i++];
      }
    }
    std::string key(trim_unicode_space(dotted));
    for (auto& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    std::vector<std::string> path;
    bool empty_segment = key.empty();
    std::size_t start = 0;
    while (!empty_segment) {
      auto dot = key.find('.', start);
      std::string segment = key.substr(start, dot == std::string::npos ? dot : dot - start);
      if (segment.empty()) empty_segment = true;
      path.push_back(std::move(segment));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (empty_segment) continue;
    set_path(layer.tree, path, typed_value(qmk_logger::lossy_utf8(raw_value), source));
  }
  return layer;
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign, so "A=b=c" has the value "b=c".
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      vars.emplace_back(std::string(text), std::string());
    } else {
      vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  return vars;
}

}  // namespace tarnwick::config
