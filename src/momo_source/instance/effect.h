#pragma once

#include <string>
#include <variant>

#include "momo_source/instance/event.h"
#include "momo_source/instance/state.h"

namespace tarnwick::momo_source::instance {

// A command the state does not accept, with a copy of the state for the log.
struct InvalidEvent {
  Event command;
  State state;
  // "InvalidEvent { command: …, state: … }".
  std::string debug() const;
};

// A completion the state does not expect, with a copy of the state for the log.
struct InvalidOperationCompleted {
  OperationCompleted operation_completed;
  State state;
  // "InvalidOperationCompleted { operation_completed: …, state: … }".
  std::string debug() const;
};

struct NoopEffect {};
// The quiet refusal of a redundant command, or of one a failed state cannot take.
struct RejectEffect {};
// Take the instance out of the table.
struct RemoveEffect {};
struct InvalidOperationCompletedEffect {
  instance::InvalidOperationCompleted record;
};
struct InvalidCommandEffect {
  InvalidEvent record;
};
// Send an error result for the job to the core.
struct EmitErrorEffect {
  FailureKind kind;
};
struct CreateSensorInstanceEffect {
  Settings settings;
};
struct DestroySensorInstanceEffect {};
struct ExecuteSensorScanEffect {};
struct ExecuteMetaScanEffect {
  Settings settings;
};
struct ExecuteCheckEffect {
  Settings settings;
};

using Effect = std::variant<NoopEffect, RejectEffect, RemoveEffect, InvalidOperationCompletedEffect,
                            InvalidCommandEffect, EmitErrorEffect, CreateSensorInstanceEffect,
                            DestroySensorInstanceEffect, ExecuteSensorScanEffect,
                            ExecuteMetaScanEffect, ExecuteCheckEffect>;

// The variant name alone: "CreateSensorInstance", "EmitError".
const char* name(const Effect& effect);
// "Noop", "EmitError(Timeout)", "CreateSensorInstance(SensorSettings(…))".
std::string debug(const Effect& effect);
// The form the effect span shows: the name alone for the effects that carry settings, the debug
// form otherwise.
std::string span_form(const Effect& effect);

// True for the five effects that start a plug-in call.
bool is_plugin_call(const Effect& effect);

}  // namespace tarnwick::momo_source::instance
