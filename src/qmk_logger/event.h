#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

#include "qmk_logger/field.h"
#include "qmk_logger/level.h"
#include "qmk_logger/timestamp.h"

namespace tarnwick::qmk_logger {

// One log event as the channels see it. Views stay valid only during the call that carries it.
struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::source_location location;
  // Absent when the clock could not be read.
  std::optional<Timestamp> time;
  // The small per-thread number shown as ThreadId(NN).
  std::uint32_t thread_number = 0;
};

}  // namespace tarnwick::qmk_logger
