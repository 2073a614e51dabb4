/*
 * Formats events and span transitions as text lines and writes them to a file descriptor. Spans
 * take the same path as events, as they are first wrapped in an event without fields.
 */
#include "qmk_logger/console_channel.h"

#include <unistd.h>

#include <cerrno>

#include "qmk_logger/thread_number.h"
#include "qmk_logger/timestamp.h"

namespace tarnwick::qmk_logger {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again. Any other error
      // drops the rest of the data.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ConsoleChannel::on_event(const Event& event, SpanContext spans) {
  write_line(format_line(style_, event, spans));
}

void ConsoleChannel::on_enter(const SpanRecord& span, SpanContext spans) {
  span_line(span, "enter", spans);
}

void ConsoleChannel::on_exit(const SpanRecord& span, SpanContext spans) {
  span_line(span, "exit", spans);
}

void ConsoleChannel::span_line(const SpanRecord& span, std::string_view message,
                               SpanContext spans) {
  // The event only borrows the target and message, so it is formatted before this call returns.
  // Its time is that of the transition, not of the span's creation.
  const Event event{span.level,    span.target,  message,        {},
                    span.location, read_clock(), thread_number()};
  write_line(format_line(style_, event, spans));
}

void ConsoleChannel::write_line(const std::string& line) { write_all(fd_, line); }

}  // namespace tarnwick::qmk_logger
