#include "config/yaml_writer.h"

#include <algorithm>
#include <regex>

#include "qmk_logger/debug_text.h"

namespace tarnwick::config {
namespace {

// regex_match must cover the whole text, so "12" counts as an integer but "12 apples" does not.
bool matches(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

// Texts that a YAML reader would take for something else than a text.
bool reads_as_other_kind(std::string_view text) {
  // The patterns are static because building a regex is costly; each is built once, on the first
  // call.
  static const std::regex kNull{"~|null|Null|NULL"};
  static const std::regex kBool{"true|True|TRUE|false|False|FALSE"};
  static const std::regex kInt{"[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?0b[01]+"};
  static const std::regex kFloat{
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|"
      "\\.(nan|NaN|NAN)"};
  static const std::regex kLeadingZero{"[-+]?0[0-9]+"};
  return text.empty() || matches(text, kNull) || matches(text, kBool) || matches(text, kInt) ||
         matches(text, kFloat) || matches(text, kLeadingZero);
}

// Characters some YAML readers take for line breaks (NEL, LS, PS) or drop (BOM).
constexpr std::string_view kSpecialUnicode[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                "\xEF\xBB\xBF"};
// Runs parallel to kSpecialUnicode: the entry at an index is the escape for the sequence at the
// same index, so both must change together.
constexpr std::string_view kSpecialEscapes[] = {"\\u0085", "\\u2028", "\\u2029", "\\uFEFF"};

// True for texts that need double quotes, the one YAML style with escapes. A line break is exempt
// here because a literal block can hold it; a tab is not.
bool needs_escapes(std::string_view text) {
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n') || u == 0x7F;
  });
  return control || std::any_of(std::begin(kSpecialUnicode), std::end(kSpecialUnicode),
                                [text](std::string_view special) {
                                  return text.find(special) != std::string_view::npos;
                                });
}

// Plain scalars may not start with an indicator, hold ": " or " #", end in ":" or carry white
// space at either end. This is stricter than YAML needs, which is harmless.
bool plain_allowed(std::string_view text) {
  // These characters matter just in first place: "a-b" stays plain and "-b" is quoted.
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (text.empty() || kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return false;
  }
  if (text.find('\t') != std::string_view::npos) return false;
  return true;
}

// The quote itself is the one character to treat, by doubling it: 'tis becomes '''tis'.
// Backslashes stay literal in this style.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (std::size_t k = 0; k < std::size(kSpecialUnicode); ++k) {
      if (text.substr(i).starts_with(kSpecialUnicode[k])) {
        out += kSpecialEscapes[k];
        i += kSpecialUnicode[k].size() - 1;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // YAML reads "\0" as well; a NUL keeps the "\x00" this writer has always given it.
    if (const std::string_view escape = qmk_logger::short_escape(c); c != '\0' && !escape.empty()) {
      out += escape;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A text with line breaks, as a literal block below its key.
std::string literal_block(std::string_view text, std::size_t indent) {
  // The count of final line breaks selects the chomping mark: none gives "-", one gives no mark,
  // more give "+". "a\nb" starts with "|-" and "a\n\n" with "|+".
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string header = "|";
  // A line that begins with a space would be taken for deeper indentation: state it.
  if (text.starts_with(' ') || text.find("\n ") != std::string_view::npos) header += "2";
  header += trailing == 0 ? "-" : (trailing == 1 ? "" : "+");
  std::string out = header + "\n";
  const std::string_view body = text.substr(0, text.size() - trailing);
  std::size_t start = 0;
  // The bound is inclusive so that the last line, which has no break after it, is written too.
  // Blank lines get no indentation, which avoids trailing spaces.
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('\n', start), body.size());
    const std::string_view line = body.substr(start, end - start);
    if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
    out += '\n';
    start = end + 1;
  }
  // The loop above already ended the last line with one break, so one fewer than the trailing
  // count is added.
  for (std::size_t i = 1; i < trailing; ++i) out += '\n';
  return out;
}

// Keys are written as they stand, so they must be valid plain scalars. An indent of 0 is the top
// level.
void write_record(std::string& out, const SerialRecord& record, std::size_t indent) {
  const std::string pad(indent, ' ');
  for (const auto& field : record) {
    out += pad + field.key + ":";
    const auto& value = field.value.value;
    if (const auto* inner = std::get_if<SerialRecord>(&value)) {
      // An empty record needs the explicit {}, because a key with nothing after it would read back
      // as null.
      if (inner->empty()) {
        out += " {}\n";
      } else {
        out += "\n";
        write_record(out, *inner, indent + 2);
      }
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      // A text that has line breaks and also needs escapes cannot be a literal block; it goes to
      // yaml_scalar and comes out double-quoted on one line.
      if (text->find('\n') != std::string::npos && !needs_escapes(*text)) {
        out += " " + literal_block(*text, indent + 2);
      } else {
        out += " " + yaml_scalar(*text) + "\n";
      }
    } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
      out += " " + std::to_string(*number) + "\n";
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      out += *flag ? " true\n" : " false\n";
    } else {
      // The tag stays outside any quotes, since quoting it would make it part of the text.
      const auto& tagged = std::get<TaggedScalar>(value);
      out += " " + tagged.tag + " " + yaml_scalar(tagged.text) + "\n";
    }
  }
}

}  // namespace

std::string yaml_scalar(std::string_view text) {
  if (needs_escapes(text) || text.find('\n') != std::string_view::npos) return double_quoted(text);
  if (reads_as_other_kind(text) || !plain_allowed(text)) return single_quoted(text);
  return std::string(text);
}

// Each field ends its own line, so the result ends in a line break; an empty record gives an empty
// string.
std::string to_yaml(const SerialRecord& record) {
  std::string out;
  write_record(out, record, 0);
  return out;
}

}  // namespace tarnwick::config
