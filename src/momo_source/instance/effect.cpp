/*
 * Turns effects into log text and sorts them by whether they start a plug-in call. The text is put
 * together from two visitors, one giving the variant name and one the payload, and the records for
 * refused events add the state they were refused in. The span form builds on the same two pieces
 * but leaves settings out for the effects that carry them directly.
 */
#include "momo_source/instance/effect.h"

namespace tarnwick::momo_source::instance {

// The call is qualified as instance::debug because this member hides the free function of the same
// name.
std::string InvalidEvent::debug() const {
  return "InvalidEvent { command: " + command.debug() + ", state: " + instance::debug(state) + " }";
}

std::string InvalidOperationCompleted::debug() const {
  return std::string("InvalidOperationCompleted { operation_completed: ") +
         name(operation_completed) + ", state: " + instance::debug(state) + " }";
}

namespace {
// There is no catch-all overload, so a new alternative of Effect does not compile until it gets a
// name here.
struct EffectName {
  const char* operator()(const NoopEffect&) const { return "Noop"; }
  const char* operator()(const RejectEffect&) const { return "Reject"; }
  const char* operator()(const RemoveEffect&) const { return "Remove"; }
  const char* operator()(const InvalidOperationCompletedEffect&) const {
    return "InvalidOperationCompleted";
  }
  const char* operator()(const InvalidCommandEffect&) const { return "InvalidCommand"; }
  const char* operator()(const EmitErrorEffect&) const { return "EmitError"; }
  const char* operator()(const CreateSensorInstanceEffect&) const { return "CreateSensorInstance"; }
  const char* operator()(const DestroySensorInstanceEffect&) const {
    return "DestroySensorInstance";
  }
  const char* operator()(const ExecuteSensorScanEffect&) const { return "ExecuteSensorScan"; }
  const char* operator()(const ExecuteMetaScanEffect&) const { return "ExecuteMetaScan"; }
  const char* operator()(const ExecuteCheckEffect&) const { return "ExecuteCheck"; }
};

// The template catches effects without a payload. A new effect that carries data also lands there
// and prints its bare name until it gets its own overload.
struct EffectPayload {
  std::string operator()(const InvalidOperationCompletedEffect& e) const {
    return e.record.debug();
  }
  std::string operator()(const InvalidCommandEffect& e) const { return e.record.debug(); }
  std::string operator()(const EmitErrorEffect& e) const { return e.kind.debug(); }
  std::string operator()(const CreateSensorInstanceEffect& e) const { return e.settings.debug(); }
  std::string operator()(const ExecuteMetaScanEffect& e) const { return e.settings.debug(); }
  std::string operator()(const ExecuteCheckEffect& e) const { return e.settings.debug(); }
  template <class T>
  std::string operator()(const T&) const {
    return {};
  }
};
}  // namespace

const char* name(const Effect& effect) { return std::visit(EffectName{}, effect); }

// A refused Scan during a check, for example, reads "InvalidCommand(InvalidEvent { command: Scan,
// state: Checking })"; an empty payload adds no parentheses.
std::string debug(const Effect& effect) {
  std::string out = name(effect);
  std::string payload = std::visit(EffectPayload{}, effect);
  if (!payload.empty()) out += "(" + payload + ")";
  return out;
}

std::string span_form(const Effect& effect) {
  if (std::holds_alternative<CreateSensorInstanceEffect>(effect) ||
      std::holds_alternative<ExecuteMetaScanEffect>(effect) ||
      std::holds_alternative<ExecuteCheckEffect>(effect)) {
    return name(effect);
  }
  return debug(effect);
}

// This list is kept by hand: an effect that is not named here counts as no plug-in call, and the
// compiler does not point it out.
bool is_plugin_call(const Effect& effect) {
  return std::holds_alternative<CreateSensorInstanceEffect>(effect) ||
         std::holds_alternative<DestroySensorInstanceEffect>(effect) ||
         std::holds_alternative<ExecuteSensorScanEffect>(effect) ||
         std::holds_alternative<ExecuteMetaScanEffect>(effect) ||
         std::holds_alternative<ExecuteCheckEffect>(effect);
}

}  // namespace tarnwick::momo_source::instance
