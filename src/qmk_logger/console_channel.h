#pragma once

#include "qmk_logger/channel.h"
#include "qmk_logger/line_format.h"

namespace tarnwick::qmk_logger {

// Writes each event, and each enter and exit of a span it shows, as one line with one write(2),
// so that lines of different threads never interleave.
class ConsoleChannel final : public Channel {
 public:
  // `fd` is standard output in the process; tests pass a pipe.
  ConsoleChannel(LineStyle style, int fd = 1) : style_(style), fd_(fd) {}

  void on_event(const Event& event, SpanContext spans) override;
  void on_enter(const SpanRecord& span, SpanContext spans) override;
  void on_exit(const SpanRecord& span, SpanContext spans) override;

 private:
  void span_line(const SpanRecord& span, std::string_view message, SpanContext spans);
  void write_line(const std::string& line);

  LineStyle style_;
  int fd_;
};

// Writes all of `data` to `fd`, retrying after interruptions and short writes; failures are
// ignored, as a lost log line must never stop the process.
void write_all(int fd, std::string_view data);

}  // namespace tarnwick::qmk_logger
