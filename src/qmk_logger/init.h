#pragma once

#include <chrono>
#include <memory>

#include "qmk_logger/config.h"

namespace qmk_logger {

// Something the guard shuts down when it is dropped (the file writer, the tracer provider).
class GuardSlot {
 public:
  virtual ~GuardSlot() = default;
  virtual void shutdown() = 0;
};

// Keeps the outputs that need an orderly end. Dropping it first shuts the file writer down,
// then the tracer provider.
class Guard {
 public:
  Guard() = default;
  Guard(std::unique_ptr<GuardSlot> file_writer, std::unique_ptr<GuardSlot> tracer_provider);
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  bool has_file_writer() const { return file_writer_ != nullptr; }
  bool has_tracer_provider() const { return tracer_provider_ != nullptr; }

 private:
  void shut_down();

  std::unique_ptr<GuardSlot> file_writer_;
  std::unique_ptr<GuardSlot> tracer_provider_;
};

// Builds the channels and installs them for the whole process. Call exactly once, before the
// first event; a second call ends the process with "setting default subscriber failed".
Guard init(Config config);

// Writes out what the channels still hold, waiting at most `timeout`. For the immediate-exit
// path, where the guard is never dropped.
void flush(std::chrono::milliseconds timeout);

}  // namespace qmk_logger
