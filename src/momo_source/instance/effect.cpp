/*
 * Gives effects their log texts and sorts out those that start a plug-in call. Two visitors split
 * the work: one yields the variant's name, the other the data it carries, and the debug form joins
 * them. The span form builds on both.
 */
#include "momo_source/instance/effect.h"

namespace momo_source::instance {

std::string InvalidEvent::debug() const {
  // The member debug() hides the free function of the same name, so the state's text needs the
  // instance:: qualifier.
  return "InvalidEvent { command: " + command.debug() + ", state: " + instance::debug(state) + " }";
}

std::string InvalidOperationCompleted::debug() const {
  return std::string("InvalidOperationCompleted { operation_completed: ") +
         name(operation_completed) + ", state: " + instance::debug(state) + " }";
}

namespace {
// There is no catch-all here, so a new effect without its own overload stops the build instead of
// going unnamed.
struct EffectName {
  const char* operator()(const effect::Noop&) const { return "Noop"; }
  const char* operator()(const effect::Reject&) const { return "Reject"; }
  const char* operator()(const effect::Remove&) const { return "Remove"; }
  const char* operator()(const effect::InvalidOperationCompleted&) const {
    return "InvalidOperationCompleted";
  }
  const char* operator()(const effect::InvalidCommand&) const { return "InvalidCommand"; }
  const char* operator()(const effect::EmitError&) const { return "EmitError"; }
  const char* operator()(const effect::CreateSensorInstance&) const {
    return "CreateSensorInstance";
  }
  const char* operator()(const effect::DestroySensorInstance&) const {
    return "DestroySensorInstance";
  }
  const char* operator()(const effect::ExecuteSensorScan&) const { return "ExecuteSensorScan"; }
  const char* operator()(const effect::ExecuteMetaScan&) const { return "ExecuteMetaScan"; }
  const char* operator()(const effect::ExecuteCheck&) const { return "ExecuteCheck"; }
};

struct EffectPayload {
  std::string operator()(const effect::InvalidOperationCompleted& e) const {
    return e.record.debug();
  }
  std::string operator()(const effect::InvalidCommand& e) const { return e.record.debug(); }
  std::string operator()(const effect::EmitError& e) const { return e.kind.debug(); }
  std::string operator()(const effect::CreateSensorInstance& e) const { return e.settings.debug(); }
  std::string operator()(const effect::ExecuteMetaScan& e) const { return e.settings.debug(); }
  std::string operator()(const effect::ExecuteCheck& e) const { return e.settings.debug(); }
  // Takes the effects without an overload above; an exact non-template match wins over it. A new
  // effect that carries data also lands here and shows its bare name until it gets an overload.
  template <class T>
  std::string operator()(const T&) const {
    return {};
  }
};
}  // namespace

const char* name(const Effect& effect) { return std::visit(EffectName{}, effect); }

std::string debug(const Effect& effect) {
  std::string out = name(effect);
  std::string payload = std::visit(EffectPayload{}, effect);
  // An empty payload leaves the parentheses out, so Reject prints as "Reject" and not "Reject()".
  if (!payload.empty()) out += "(" + payload + ")";
  return out;
}

std::string span_form(const Effect& effect) {
  if (std::holds_alternative<effect::CreateSensorInstance>(effect) ||
      std::holds_alternative<effect::ExecuteMetaScan>(effect) ||
      std::holds_alternative<effect::ExecuteCheck>(effect)) {
    return name(effect);
  }
  return debug(effect);
}

// The list is kept by hand: a new effect that starts a call yields false until it is added here.
bool is_plugin_call(const Effect& effect) {
  return std::holds_alternative<effect::CreateSensorInstance>(effect) ||
         std::holds_alternative<effect::DestroySensorInstance>(effect) ||
         std::holds_alternative<effect::ExecuteSensorScan>(effect) ||
         std::holds_alternative<effect::ExecuteMetaScan>(effect) ||
         std::holds_alternative<effect::ExecuteCheck>(effect);
}

}  // namespace momo_source::instance
