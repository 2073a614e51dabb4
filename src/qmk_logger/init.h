#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "qmk_logger/config.h"

namespace tarnwick::qmk_logger {

// Something the guard shuts down when it is dropped (the file writer, the tracer provider).
class GuardSlot {
 public:
  virtual ~GuardSlot() = default;
  // What it ends, as the guard can be asked for it ("file writer", "tracer provider").
  virtual std::string_view name() const = 0;
  virtual void shutdown() = 0;
};

// Keeps the outputs that need an orderly end. Dropping it shuts the slots down in the order they
// were given (the file writer before the tracer provider, so that what the file still writes can
// be traced); an output that needs an end brings a slot and leaves the guard as it is.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::vector<std::unique_ptr<GuardSlot>> slots);
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // Whether a slot of that name is held.
  bool holds(std::string_view name) const;

 private:
  void shut_down();

  std::vector<std::unique_ptr<GuardSlot>> slots_;
};

// Builds the channels and installs them for the whole process. Call exactly once, before the
// first event; a second call ends the process with "setting default subscriber failed".
Guard init(Config config);

// Writes out what the channels still hold, waiting at most `timeout`. For the immediate-exit
// path, where the guard is never dropped.
void flush(std::chrono::milliseconds timeout);

}  // namespace tarnwick::qmk_logger
