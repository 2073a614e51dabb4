/*
 * Formats events and span crossings into finished lines on the calling thread and hands them to
 * the shared writer, whose own thread does the disk work.
 */
#include "qmk_logger/file_channel.h"

#include "qmk_logger/thread_number.h"
#include "qmk_logger/timestamp.h"

namespace tarnwick::qmk_logger {

void FileChannel::on_event(const Event& event, SpanContext spans) {
  writer_->submit(format_line(kStyle, event, spans));
}

void FileChannel::on_enter(const SpanRecord& span, SpanContext spans) {
  span_line(span, "enter", spans);
}

void FileChannel::on_exit(const SpanRecord& span, SpanContext spans) {
  span_line(span, "exit", spans);
}

void FileChannel::flush(std::chrono::steady_clock::time_point deadline) {
  writer_->flush(deadline);
}

void FileChannel::span_line(const SpanRecord& span, std::string_view message, SpanContext spans) {
  // Dressing the span as an event lets it share the formatter; clock and thread number are read at
  // the crossing itself.
  const Event event{span.level,    span.target,  message,        {},
                    span.location, read_clock(), thread_number()};
  writer_->submit(format_line(kStyle, event, spans));
}

}  // namespace tarnwick::qmk_logger
