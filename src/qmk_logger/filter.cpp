/*
 * Parses a comma-separated filter text into directives and decides from them whether an event or
 * span is logged. Parsing splits the text, reads each part in turn and gives up at the first
 * error. The constructor sorts the directives by specificity and works out two summaries, the most
 * verbose level and whether span directives exist. The queries only read this state, and `admits`
 * relies on the sort because it stops at the first directive that matches.
 */
#include "qmk_logger/filter.h"

#include <algorithm>
#include <tuple>

namespace tarnwick::qmk_logger {

namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";

std::string invalid_directive(std::string_view detail) {
  return std::string(kInvalidDirective) + ": " + std::string(detail);
}

std::string invalid_field(std::string_view detail) {
  return "invalid field filter: " + std::string(detail);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the caller's text, as split_directives does; what a directive keeps is
// copied into its own strings.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The character at `pos` as written, a whole UTF-8 sequence when it starts one.
std::string char_at(std::string_view text, std::size_t pos) {
  // The lead byte gives the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A sequence cut
  // short by the end of the text stays in bounds, since substr clamps the length.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (lead >= 0xf0) {
    length = 4;
  } else if (lead >= 0xe0) {
    length = 3;
  } else if (lead >= 0xc0) {
    length = 2;
  }
  return std::string(text.substr(pos, length));
}

// Targets are paths such as "momo_source::effect"; ':' is allowed only there.
std::expected<void, std::string> check_target(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!is_name_char(target[i]) && target[i] != ':') {
      return std::unexpected(
          invalid_directive("invalid character '" + char_at(target, i) + "' in target"));
    }
  }
  return {};
}

std::expected<void, std::string> check_span_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i]) && name[i] != ':') {
      return std::unexpected(
          invalid_directive("invalid character '" + char_at(name, i) + "' in span name"));
    }
  }
  return {};
}

// Splits at the commas outside brackets, braces and quotes.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        // Steps over the escaped character, so \" does not end the quoted part.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      // Brackets and braces share one counter: "[a{x=1,y=2}]=info,warn" reaches depth 2 at the
      // first comma and 0 at the second, so it splits only before "warn".
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Not lowered below zero by a stray closer, or later commas would no longer be seen at depth
      // 0.
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty. parse_filter skips such parts, while in a field list
  // "a," fails with a missing field name.
  parts.push_back(text.substr(start));
  return parts;
}

// One "name" or "name=value" of a field list; a value may be quoted with "\"" and "\\" escapes.
std::expected<FieldMatch, std::string> parse_field_match(std::string_view text) {
  text = trim(text);
  const std::size_t equals = text.find('=');
  // Without '=' the position is npos, and substr takes the whole text as the name.
  const std::string_view name = trim(text.substr(0, equals));
  if (name.empty()) return std::unexpected(invalid_field("missing field name"));
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i])) {
      return std::unexpected(
          invalid_field("invalid character '" + char_at(name, i) + "' in field name"));
    }
  }
  FieldMatch match{std::string(name), std::nullopt};
  if (equals == std::string_view::npos) return match;
  const std::string_view raw = trim(text.substr(equals + 1));
  if (raw.empty()) {
    return std::unexpected(invalid_field("missing value for field '" + std::string(name) + "'"));
  }
  if (raw.front() != '"') {
    // An unquoted value is kept as written, with inner blanks and backslashes.
    match.value = std::string(raw);
    return match;
  }
  std::string value;
  std::size_t i = 1;
  for (; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      // A backslash yields the next character itself, so \" gives a quote and \n a plain "n".
      value += raw[++i];
    } else if (raw[i] == '"') {
      break;
    } else {
      value += raw[i];
    }
  }
  // Leaving the loop without a break means no closing quote was found.
  if (i >= raw.size()) return std::unexpected(invalid_field("unterminated quoted value"));
  // The closing quote must be the last character, so "a"b is refused. An empty pair of quotes is a
  // valid empty value, unlike nothing after '='.
  if (i + 1 != raw.size()) {
    return std::unexpected(invalid_field("unexpected text after quoted value"));
  }
  match.value = std::move(value);
  return match;
}

std::expected<std::vector<FieldMatch>, std::string> parse_field_list(std::string_view text) {
  std::vector<FieldMatch> fields;
  if (trim(text).empty()) return std::unexpected(invalid_field("empty field list"));
  for (std::string_view part : split_directives(text)) {
    auto match = parse_field_match(part);
    if (!match) return std::unexpected(match.error());
    fields.push_back(std::move(*match));
  }
  return fields;
}

// "span", "span{fields}" or "{fields}", the text between the square brackets.
std::expected<void, std::string> parse_span_part(std::string_view text, Directive& directive) {
  const std::size_t brace = text.find('{');
  const std::string_view name = trim(text.substr(0, brace));
  if (brace != std::string_view::npos) {
    const std::string_view rest = trim(text.substr(brace));
    // `rest` starts with '{', so it is not empty. A lone "{" fails here, which leaves at least two
    // characters for the substr below.
    if (rest.back() != '}') return std::unexpected(invalid_directive("unclosed '{'"));
    auto fields = parse_field_list(rest.substr(1, rest.size() - 2));
    if (!fields) return std::unexpected(fields.error());
    directive.fields = std::move(*fields);
  }
  if (!name.empty()) {
    if (auto checked = check_span_name(name); !checked) return checked;
    directive.span = std::string(name);
  }
  // Refuses "[]", which names neither a span nor a field.
  if (!directive.is_span_directive()) return std::unexpected(std::string(kInvalidDirective));
  return {};
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  Directive directive;
  const std::size_t bracket = text.find('[');
  const std::size_t equals = text.find('=');
  // A part with neither '[' nor '=' is read as a level for every target, so a target name alone is
  // not a directive.
  if (bracket == std::string_view::npos && equals == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level) return std::unexpected(level.error());
    directive.level = *level;
    return directive;
  }

  std::string_view target;
  std::string_view level_text;
  // Whichever comes first decides the form. In "[s{x=1}]=info" the first '=' belongs to a field,
  // but the bracket stands before it, so the level is taken from behind the last ']' instead.
  if (bracket != std::string_view::npos && (equals == std::string_view::npos || bracket < equals)) {
    target = trim(text.substr(0, bracket));
    // The closing bracket is the last one, so that quoted values may hold brackets.
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos || close < bracket) {
      return std::unexpected(invalid_directive("unclosed '['"));
    }
    const std::string_view after = trim(text.substr(close + 1));
    // The level is required: "a[s]" is refused.
    if (after.empty() || after.front() != '=') {
      return std::unexpected(std::string(kInvalidDirective));
    }
    if (auto span = parse_span_part(text.substr(bracket + 1, close - bracket - 1), directive);
        !span) {
      return std::unexpected(span.error());
    }
    level_text = trim(after.substr(1));
  } else {
    target = trim(text.substr(0, equals));
    level_text = trim(text.substr(equals + 1));
    // "=info" is refused, whereas "[s]=info" may leave the target out because the span narrows it.
    if (target.empty()) return std::unexpected(std::string(kInvalidDirective));
  }

  if (!target.empty()) {
    if (auto checked = check_target(target); !checked) return std::unexpected(checked.error());
    directive.target = std::string(target);
  }
  auto level = parse_level(level_text);
  if (!level) return std::unexpected(level.error());
  directive.level = *level;
  return directive;
}

// Larger is more specific: span directives first (named before unnamed, more fields first),
// then longer targets, then any target before none.
auto specificity(const Directive& d) {
  const std::size_t target = d.target ? d.target->size() + 1 : 0;
  // Tuples compare from left to right, so a longer target counts only when all before it is equal.
  // "h2" gives (false, false, 0, 3), a bare level (false, false, 0, 0), and "[s]" (true, true, 0,
  // 0) outranks both.
  return std::make_tuple(d.is_span_directive(), d.span.has_value(), d.fields.size(), target);
}

bool span_matches(const Directive& directive, const SpanInfo& span) {
  if (directive.span && *directive.span != span.name) return false;
  // Every listed field must be present, and the first span field of that name is the one compared.
  for (const FieldMatch& match : directive.fields) {
    const auto found = std::find_if(span.fields.begin(), span.fields.end(),
                                    [&](const Field& f) { return f.name == match.name; });
    if (found == span.fields.end()) return false;
    if (match.value && literal_text(found->value) != *match.value) return false;
  }
  return true;
}

}  // namespace

bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  return target.substr(prefix.size()).starts_with("::");
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Among equally specific directives the later one wins, so reverse before the stable sort.
  std::reverse(directives_.begin(), directives_.end());
  // For "a=info,a=debug" the ranks are equal; after the reversal debug stands first, and a stable
  // sort leaves it there.
  std::stable_sort(
      directives_.begin(), directives_.end(),
      [](const Directive& a, const Directive& b) { return specificity(a) > specificity(b); });
  // Without a directive for every target, unmatched events pass at error.
  const bool covers_all =
      std::any_of(directives_.begin(), directives_.end(),
                  [](const Directive& d) { return !d.target && !d.is_span_directive(); });
  // Starts from the level that applies when nothing matches. With a directive for every target
  // that case cannot arise, so only the directives' own levels count.
  most_verbose_ = covers_all ? Level::Off : Level::Error;
  for (const Directive& d : directives_) {
    if (d.is_span_directive()) has_span_directives_ = true;
    // A smaller value is more verbose: "trace,h2=error" ends at trace, and "h2=debug" starts at
    // error and ends at debug.
    if (static_cast<int>(d.level) < static_cast<int>(most_verbose_)) most_verbose_ = d.level;
  }
}

bool Filter::admits(Level level, std::string_view target, std::span<const SpanInfo> spans) const {
  for (const Directive& d : directives_) {
    if (d.target && !target_matches(*d.target, target)) continue;
    // One matching span anywhere in the context is enough. With no spans none_of is true, so span
    // directives do not apply outside spans.
    if (d.is_span_directive() &&
        std::none_of(spans.begin(), spans.end(),
                     [&](const SpanInfo& span) { return span_matches(d, span); })) {
      continue;
    }
    // The first match decides even when it refuses: under "trace,h2=error" a debug event from "h2"
    // meets the h2 directive first and is dropped, though "trace" would admit it.
    return qmk_logger::admits(d.level, level);
  }
  return qmk_logger::admits(Level::Error, level);
}

bool Filter::needs_fields(std::string_view target, std::string_view span_name) const {
  for (const Directive& d : directives_) {
    if (d.fields.empty()) continue;
    if (d.target && !target_matches(*d.target, target)) continue;
    // A directive without a span name can apply to any span, so its fields always matter here.
    if (!d.span || *d.span == span_name) return true;
  }
  return false;
}

bool Filter::selects_span(const SpanInfo& span) const {
  return std::any_of(directives_.begin(), directives_.end(), [&](const Directive& d) {
    // The directive's target is not compared, because it refers to the event inside the span and
    // is tested in `admits`.
    return d.is_span_directive() && span_matches(d, span);
  });
}

bool Filter::may_select_span(std::string_view span_name) const {
  return std::any_of(directives_.begin(), directives_.end(), [&](const Directive& d) {
    // Leaves the fields out, so this is true wherever selects_span would be, and possibly more
    // often.
    return d.is_span_directive() && (!d.span || *d.span == span_name);
  });
}

std::expected<Filter, std::string> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  for (std::string_view part : split_directives(text)) {
    part = trim(part);
    // Allows doubled and trailing commas. A blank text gives a filter without directives, which
    // lets only errors through.
    if (part.empty()) continue;
    auto directive = parse_directive(part);
    // One bad part fails the whole text; the directives read before it are discarded.
    if (!directive) return std::unexpected(directive.error());
    directives.push_back(std::move(*directive));
  }
  return Filter(std::move(directives));
}

}  // namespace tarnwick::qmk_logger
