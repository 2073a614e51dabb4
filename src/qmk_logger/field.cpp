/*
 * Turns field values into text, once for comparison in filter directives and once for log lines.
 * Both forms visit the same variant and differ only for quoted texts, which the log form escapes
 * and puts in quotes.
 */
#include "qmk_logger/field.h"

#include <fmt/format.h>

#include <cmath>

#include "qmk_logger/debug_text.h"

namespace tarnwick::qmk_logger {

namespace {

// Merges several lambdas into one callable, from which std::visit picks by type. An alternative of
// FieldValue that no lambda accepts stops the build.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// 3.0 is formatted as "3" and becomes "3.0"; 1e+20 already has an "e" and stays, and inf and nan
// are left alone.
void append_double(std::string& out, double value) {
  std::string text = fmt::format("{}", value);
  // A whole number keeps a fraction so that it still reads as a floating-point value.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

}  // namespace

std::string literal_text(const FieldValue& value) {
  return std::visit(Overloaded{
                        [](std::int64_t v) { return std::to_string(v); },
                        [](std::uint64_t v) { return std::to_string(v); },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](double v) {
                          std::string out;
                          append_double(out, v);
                          return out;
                        },
                        [](const QuotedText& v) { return v.text; },
                        [](const DisplayText& v) { return v.text; },
                        [](const ErrorValue& v) { return v.display; },
                    },
                    value);
}

// An error's causes are not written here, only its display text, so a caller that wants them must
// add them itself.
void append_value(std::string& out, const FieldValue& value) {
  std::visit(Overloaded{
                 [&](std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](bool v) { out += v ? "true" : "false"; },
                 [&](double v) { append_double(out, v); },
                 [&](const QuotedText& v) {
                   out += '"';
                   append_debug_escaped(out, v.text);
                   out += '"';
                 },
                 [&](const DisplayText& v) { out += v.text; },
                 [&](const ErrorValue& v) { out += v.display; },
             },
             value);
}

}  // namespace tarnwick::qmk_logger
