#pragma once

// Records log events for tests, whatever the configured levels and whether or not logging was
// initialised. Thread-safe: events from every thread are recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmk_logger/event.h"
#include "qmk_logger/level.h"
#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger::testing {

struct CapturedEvent {
  Level level = Level::Info;
  std::string target;
  std::string message;
  // Each field's name and its value as a log line shows it (strings quoted, for example).
  std::vector<std::pair<std::string, std::string>> fields;
  // Names of the enclosing spans, outermost first.
  std::vector<std::string> spans;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t thread_number = 0;
  // The console form without time and thread id and without colours: " INFO span: target:
  // message a=1" (no line feed).
  std::string text;

  // The rendered value of the field `name`, if the event has it.
  std::optional<std::string> field(std::string_view name) const;
};

// A span being entered or exited while a capture is active.
struct CapturedSpanEvent {
  enum class Kind { Enter, Exit };
  Kind kind = Kind::Enter;
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // A copy of every event recorded so far, in the order they were emitted.
  std::vector<CapturedEvent> events() const;
  std::vector<CapturedSpanEvent> span_events() const;

  bool contains(Level level, std::string_view target, std::string_view message) const;
  std::size_t count(Level level, std::string_view target, std::string_view message) const;

  // Waits until an event satisfying `pred` is recorded (or was already); false on time-out.
  bool wait_for(const std::function<bool(const CapturedEvent&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool wait_for(Level level, std::string_view target, std::string_view message,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  void clear();

  // Called by the dispatcher.
  void record(CapturedEvent event);
  void record(CapturedSpanEvent event);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpanEvent> span_events_;
};

}  // namespace tarnwick::qmk_logger::testing

namespace tarnwick::qmk_logger::detail {

bool capture_active();
void capture_event(const Event& event);
void capture_span_event(testing::CapturedSpanEvent::Kind kind, const SpanRecord& span);

}  // namespace tarnwick::qmk_logger::detail
