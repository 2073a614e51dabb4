#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::qmk_logger {

// A text recorded as a plain string: printed in double quotes with escapes.
struct QuotedText {
  std::string text;
};

// A text recorded for display: printed as it is.
struct DisplayText {
  std::string text;
};

// An error value: its display text and the display texts of its causes, outermost first.
struct ErrorValue {
  std::string display;
  std::vector<std::string> causes;
};

using FieldValue =
    std::variant<std::int64_t, std::uint64_t, bool, double, QuotedText, DisplayText, ErrorValue>;

// One named value of an event or a span. Owns its data, so a field may outlive the expression
// that made it.
struct Field {
  std::string name;
  FieldValue value;
};

namespace detail {

template <typename T>
concept HasDisplay = requires(const T& value) {
  { value.display() } -> std::convertible_to<std::string>;
};

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept DisplayOnly = HasDisplay<T> && !TextLike<T>;

}  // namespace detail

// Integers, bool and double print plainly; texts print quoted and escaped; a value with a
// display() member prints its display text.
template <typename T>
Field field(std::string_view name, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::same_as<V, bool>) {
    return Field{std::string(name), value};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return Field{std::string(name), static_cast<std::int64_t>(value)};
  } else if constexpr (std::is_integral_v<V>) {
    return Field{std::string(name), static_cast<std::uint64_t>(value)};
  } else if constexpr (std::is_floating_point_v<V>) {
    return Field{std::string(name), static_cast<double>(value)};
  } else if constexpr (detail::TextLike<V>) {
    return Field{std::string(name), QuotedText{std::string(std::string_view(value))}};
  } else if constexpr (std::same_as<V, std::filesystem::path>) {
    return Field{std::string(name), QuotedText{value.string()}};
  } else if constexpr (detail::HasDisplay<V>) {
    return Field{std::string(name), DisplayText{std::string(value.display())}};
  } else {
    static_assert(sizeof(V) == 0, "qmk_logger::field: unsupported value type; use display()");
  }
}

// A value printed as its display text, unquoted.
inline Field display(std::string_view name, std::string_view text) {
  return Field{std::string(name), DisplayText{std::string(text)}};
}

template <detail::DisplayOnly T>
Field display(std::string_view name, const T& value) {
  return Field{std::string(name), DisplayText{std::string(value.display())}};
}

// A path shown as it is, without quotes. (A template, so that texts never convert to a path.)
template <std::same_as<std::filesystem::path> P>
Field display(std::string_view name, const P& path) {
  return Field{std::string(name), DisplayText{path.string()}};
}

// An error value: the display text, and the causes shown as "<name>.sources=[...]".
inline Field error(std::string_view name, std::string_view display_text,
                   std::vector<std::string> causes = {}) {
  return Field{std::string(name), ErrorValue{std::string(display_text), std::move(causes)}};
}

template <detail::DisplayOnly T>
Field error(std::string_view name, const T& value, std::vector<std::string> causes = {}) {
  return Field{std::string(name), ErrorValue{std::string(value.display()), std::move(causes)}};
}

// The value's text as a filter directive compares it: strings without quotes, numbers in
// decimal, bool as "true"/"false", errors as their display text.
std::string literal_text(const FieldValue& value);

// The value as it appears in a log line after "name=".
void append_value(std::string& out, const FieldValue& value);

}  // namespace tarnwick::qmk_logger
