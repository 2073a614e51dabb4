#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "qmk_logger/field.h"
#include "qmk_logger/level.h"

namespace tarnwick::qmk_logger {

// The shared state of one span. Channels see it in their span context; it is immutable after
// creation.
struct SpanRecord {
  Level level = Level::Trace;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  std::source_location location;
  std::uint64_t id = 0;
  // Bit i set: channel i shows this span (global filter and the channel's level admit it).
  std::uint32_t channel_mask = 0;
  // Admitted by the global filter (a span kept only for a capture is not).
  bool filtered_in = false;
  // Named by a span directive: it decides for the events inside it even when no channel shows
  // the span itself (as "[noisy]=error" does for a noisy span at info).
  bool directive_context = false;
  // Created while a test capture was active.
  bool captured = false;

  SpanRecord() = default;
  SpanRecord(const SpanRecord&) = delete;
  SpanRecord& operator=(const SpanRecord&) = delete;
  // Tells the channels the span is closed.
  ~SpanRecord();
};

class EnteredSpan;

// A handle to a span; copies share the span. An empty (disabled) span does nothing.
// Made with QMK_SPAN from "qmk_logger/log.h".
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<const SpanRecord> record) : record_(std::move(record)) {}

  bool is_enabled() const { return record_ != nullptr; }
  const SpanRecord* record() const { return record_.get(); }
  const std::shared_ptr<const SpanRecord>& shared() const { return record_; }

  // Makes the span current on this thread until the returned guard ends; writes the "enter"
  // and "exit" lines. Keep the guard on one thread and never across a suspension point.
  [[nodiscard]] EnteredSpan enter() const;

  using Entered = EnteredSpan;

 private:
  std::shared_ptr<const SpanRecord> record_;
};

class EnteredSpan {
 public:
  explicit EnteredSpan(std::shared_ptr<const SpanRecord> record);
  EnteredSpan(const EnteredSpan&) = delete;
  EnteredSpan& operator=(const EnteredSpan&) = delete;
  ~EnteredSpan();

 private:
  std::shared_ptr<const SpanRecord> record_;
};

inline EnteredSpan Span::enter() const { return EnteredSpan(record_); }

// Runs `step` with the span entered. The pattern for coroutines: enter around each synchronous
// step, never across a co_await (the coroutine may resume on another thread).
template <typename F>
decltype(auto) in_span(const Span& span, F&& step) {
  EnteredSpan entered = span.enter();
  return std::forward<F>(step)();
}

// The spans entered on this thread, outermost first.
std::vector<std::shared_ptr<const SpanRecord>> current_spans();

// Whether `span` is entered on this thread (anywhere in its context).
bool is_entered(const SpanRecord* span);

}  // namespace tarnwick::qmk_logger
