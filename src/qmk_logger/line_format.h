#pragma once

#include <string>

#include "qmk_logger/channel.h"
#include "qmk_logger/event.h"

namespace tarnwick::qmk_logger {

struct LineStyle {
  bool with_time = true;
  bool with_thread_id = true;
  bool colours = false;
};

// One log line, line feed included:
// "<time> <LEVEL> ThreadId(NN) span{a=1}:inner: target: message b=2\n".
std::string format_line(const LineStyle& style, const Event& event, SpanContext spans);

// The message and fields part alone: "message a=1 b=\"x\"", uncoloured.
std::string format_message_and_fields(std::string_view message, std::span<const Field> fields);

}  // namespace tarnwick::qmk_logger
