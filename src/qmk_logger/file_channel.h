#pragma once

#include <memory>

#include "qmk_logger/channel.h"
#include "qmk_logger/file_writer.h"
#include "qmk_logger/line_format.h"

namespace tarnwick::qmk_logger {

// The console's lines for the log file: always with the timestamp, without the thread ID, never
// coloured. Each line goes to the writer thread whole.
class FileChannel final : public Channel {
 public:
  explicit FileChannel(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}

  void on_event(const Event& event, SpanContext spans) override;
  void on_enter(const SpanRecord& span, SpanContext spans) override;
  void on_exit(const SpanRecord& span, SpanContext spans) override;
  void flush(std::chrono::steady_clock::time_point deadline) override;

  static constexpr LineStyle kStyle{true, false, false};

 private:
  void span_line(const SpanRecord& span, std::string_view message, SpanContext spans);

  std::shared_ptr<FileWriter> writer_;
};

}  // namespace tarnwick::qmk_logger
