#include "qmk_logger/console_channel.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "qmk_logger/thread_number.h"

namespace qmk_logger {

namespace {

std::optional<std::chrono::system_clock::time_point> now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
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
  const Event event{span.level, span.target, message, {}, span.location, now(), thread_number()};
  write_line(format_line(style_, event, spans));
}

void ConsoleChannel::write_line(const std::string& line) { write_all(fd_, line); }

}  // namespace qmk_logger
