#pragma once

#include <chrono>
#include <span>

#include "qmk_logger/event.h"
#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger {

// The spans of one event's context as one channel sees them: outermost first, only the spans
// that channel's level admits.
using SpanContext = std::span<const SpanRecord* const>;

// One output. Calls come from any thread at once; an implementation serialises what it must.
// The dispatcher has already applied the global filter and the channel's own level.
class Channel {
 public:
  virtual ~Channel() = default;

  virtual void on_event(const Event& event, SpanContext spans) = 0;
  // A span this channel shows was created; `parents` is the context it was created in.
  virtual void on_new_span(const SpanRecord& span, SpanContext parents) {
    (void)span;
    (void)parents;
  }
  // `spans` ends with the span itself.
  virtual void on_enter(const SpanRecord& span, SpanContext spans) {
    (void)span;
    (void)spans;
  }
  virtual void on_exit(const SpanRecord& span, SpanContext spans) {
    (void)span;
    (void)spans;
  }
  virtual void on_close(const SpanRecord& span) { (void)span; }
  // Writes out what the channel holds, waiting no longer than `deadline`.
  virtual void flush(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

}  // namespace tarnwick::qmk_logger
