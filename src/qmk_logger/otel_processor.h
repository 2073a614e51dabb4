#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "qmk_logger/otel_env.h"
#include "qmk_logger/otel_exporter.h"
#include "qmk_logger/otel_span_data.h"

namespace tarnwick::qmk_logger {

// Collects finished spans and exports them in batches on its own thread: when a batch is full,
// when the schedule delay has passed, on a flush and on shutdown. Logging threads never wait for
// it: a span that finds the queue full is dropped.
class BatchProcessor {
 public:
  BatchProcessor(std::unique_ptr<HttpExporter> exporter, BatchSettings settings);
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;
  // Shuts down (with the usual limit) unless that happened already.
  ~BatchProcessor();

  void on_end(SpanData span);

  // Exports everything queued now; false when `deadline` came first.
  bool force_flush(std::chrono::steady_clock::time_point deadline);

  // Exports what is pending and stops the thread, waiting at most `limit`. An error when the
  // thread did not finish in time or shutdown was called before.
  std::expected<void, std::string> shutdown(std::chrono::milliseconds limit);

  struct Counts {
    std::uint64_t dropped = 0;
    std::uint64_t exported = 0;
    std::uint64_t failed_exports = 0;
  };
  Counts counts() const;

 private:
  struct State;
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool shut_down_ = false;
};

}  // namespace tarnwick::qmk_logger
