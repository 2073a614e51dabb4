#pragma once

// One dispatcher per test process (installing is once per process): a global filter and two
// recording channels, one at info and one at trace. Tests use their own targets so that they
// do not see each other's lines when run in one process.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qmk_logger/dispatcher.h"
#include "qmk_logger/line_format.h"

namespace tarnwick::qmk_logger::testing {

inline constexpr std::string_view kSharedFilter =
    "debug,h2=error,quiet=off,[traced_span]=trace,[job{id=7}]=trace,[muted]=warn";

// Keeps every line it is given, formatted as the console does without time.
class RecordingChannel final : public Channel {
 public:
  void on_event(const Event& event, SpanContext spans) override {
    add(format_line(LineStyle{false, false, false}, event, spans));
  }
  void on_enter(const SpanRecord& span, SpanContext spans) override {
    span_line(span, "enter", spans);
  }
  void on_exit(const SpanRecord& span, SpanContext spans) override {
    span_line(span, "exit", spans);
  }
  void on_new_span(const SpanRecord& span, SpanContext) override { add("new " + span.name); }
  void on_close(const SpanRecord& span) override { add("close " + span.name); }
  void flush(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard lock(mutex_);
    flush_deadlines_.push_back(deadline);
  }

  std::vector<std::chrono::steady_clock::time_point> flush_deadlines() const {
    std::lock_guard lock(mutex_);
    return flush_deadlines_;
  }

  // The lines that mention `target`, in order.
  std::vector<std::string> lines(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(target) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  void span_line(const SpanRecord& span, std::string_view message, SpanContext spans) {
    Event event;
    event.level = span.level;
    event.target = span.target;
    event.message = message;
    add(format_line(LineStyle{false, false, false}, event, spans));
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> flush_deadlines_;
};

struct SharedChannels {
  RecordingChannel* info = nullptr;
  RecordingChannel* trace = nullptr;
};

// Installs the dispatcher on first use.
SharedChannels& shared_channels();

}  // namespace tarnwick::qmk_logger::testing
