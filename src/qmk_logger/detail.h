#pragma once

// What the logging macros expand to. Not for direct use.

#include <array>
#include <atomic>
#include <source_location>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qmk_logger/field.h"
#include "qmk_logger/level.h"
#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger::detail {

// The most verbose level that any channel or capture could take, as an int. Off (nothing) until
// logging is initialised or a capture is active. Read on every macro call, so kept trivial.
inline std::atomic<int> g_threshold{static_cast<int>(Level::Off)};

inline bool maybe_enabled(Level level) {
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

// The same for spans: a span that no channel shows still matters when a span directive names
// it, so with span directives every level of span is looked at.
inline std::atomic<int> g_span_threshold{static_cast<int>(Level::Off)};

inline bool maybe_span_enabled(Level level) {
  return static_cast<int>(level) >= g_span_threshold.load(std::memory_order_relaxed);
}

struct Interest {
  bool capture = false;
  bool channels = false;
  explicit operator bool() const { return capture || channels; }
};

Interest event_interest(Level level, std::string_view target);

void emit_event(Interest interest, Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields, const std::source_location& location);

template <typename... F>
void emit(Interest interest, Level level, std::string_view target,
          const std::source_location& location, std::string_view message, F&&... fields) {
  const std::array<Field, sizeof...(F)> all{std::forward<F>(fields)...};
  emit_event(interest, level, target, message, all, location);
}

// Conservative: true when the span could be shown or captured; its fields may still decide.
Interest span_interest(Level level, std::string_view target, std::string_view name);

Span make_span(Level level, std::string_view target, std::string_view name,
               const std::source_location& location, std::vector<Field> fields);

template <typename... F>
Span span(Level level, std::string_view target, std::string_view name,
          const std::source_location& location, F&&... fields) {
  std::vector<Field> all;
  all.reserve(sizeof...(F));
  (all.push_back(std::forward<F>(fields)), ...);
  return make_span(level, target, name, location, std::move(all));
}

// Recomputes g_threshold after the dispatcher or the set of captures changed.
void refresh_threshold();

}  // namespace tarnwick::qmk_logger::detail
