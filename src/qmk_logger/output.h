#pragma once

#include <memory>

#include "qmk_logger/dispatcher.h"
#include "qmk_logger/init.h"

namespace tarnwick::qmk_logger {

// A channel that needs an orderly end: its entry in the channel list, and what the guard shuts
// down when it is dropped (the file writer, the tracer provider).
struct Output {
  ChannelEntry entry;
  std::unique_ptr<GuardSlot> slot;
};

}  // namespace tarnwick::qmk_logger
