#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qmk_logger/field.h"
#include "qmk_logger/level.h"

namespace tarnwick::qmk_logger {

// The directives used when no global filter is configured (or it does not parse).
inline constexpr std::string_view kDefaultFilter = "trace,h2=error";

// "{name}" matches a span that has the field; "{name=value}" one whose value's literal text is
// exactly `value` (never a pattern).
struct FieldMatch {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const FieldMatch&) const = default;
};

struct Directive {
  // Absent: every target. Otherwise the target itself and every path below it ("a" covers "a"
  // and "a::b", not "ab").
  std::optional<std::string> target;
  // Span directives apply to events and spans inside a span with this name (any name when
  // absent) whose fields match.
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  Level level = Level::Trace;
  bool operator==(const Directive&) const = default;

  bool is_span_directive() const { return span.has_value() || !fields.empty(); }
};

// What a filter needs to know of one span of the current context.
struct SpanInfo {
  std::string_view name;
  std::span<const Field> fields;
};

// The parsed global filter. Directives are kept most specific first; the first that matches
// decides. When none matches, only errors pass.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // The directives, most specific first.
  const std::vector<Directive>& directives() const { return directives_; }

  bool has_span_directives() const { return has_span_directives_; }

  // The most verbose level any directive can admit.
  Level most_verbose() const { return most_verbose_; }

  // Whether an event or span of `level` and `target` inside `spans` (outermost first; for a new
  // span, including itself) passes.
  bool admits(Level level, std::string_view target, std::span<const SpanInfo> spans = {}) const;

  // True when some span directive with field matches could apply to a span of this name and
  // target: its fields must then be known before the decision.
  bool needs_fields(std::string_view target, std::string_view span_name) const;

  // True when some span directive matches this span (by name and fields), so that the span
  // matters to the decisions for the events inside it. Without fields, whether one could.
  bool selects_span(const SpanInfo& span) const;
  bool may_select_span(std::string_view span_name) const;

 private:
  std::vector<Directive> directives_;
  bool has_span_directives_ = false;
  Level most_verbose_ = Level::Error;
};

// True when `target` is `prefix` or lies below it on a "::" boundary.
bool target_matches(std::string_view prefix, std::string_view target);

// Parses comma-separated directives. Errors: "invalid filter directive", "invalid filter
// directive: <detail>", "invalid field filter: <detail>", or the level error
// "error parsing level filter: expected one of ...".
std::expected<Filter, std::string> parse_filter(std::string_view text);

}  // namespace tarnwick::qmk_logger
