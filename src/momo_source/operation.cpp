#include "momo_source/operation.h"

#include <exception>
#include <utility>

namespace tarnwick::momo_source {

using instance::OperationCompleted;

const char* name(MomoOperation kind) {
  switch (kind) {
    case MomoOperation::Creation:
      return "Creation";
    case MomoOperation::Destruction:
      return "Destruction";
    case MomoOperation::Scan:
      return "Scan";
    case MomoOperation::MetaScan:
      return "MetaScan";
    case MomoOperation::Check:
      return "Check";
  }
  return "?";
}

OperationCompleted success_completion(MomoOperation kind) {
  switch (kind) {
    case MomoOperation::Creation:
      return OperationCompleted::CreationSucceeded;
    case MomoOperation::Destruction:
      return OperationCompleted::DestructionSucceeded;
    case MomoOperation::Scan:
      return OperationCompleted::ScanFinished;
    case MomoOperation::MetaScan:
      return OperationCompleted::MetaScanFinished;
    case MomoOperation::Check:
      return OperationCompleted::CheckFinished;
  }
  // Reached only for a value outside the enumerators, as the switch has a case for each of them.
  return OperationCompleted::ScanFinished;
}

OperationCompleted failure_completion(MomoOperation kind) {
  switch (kind) {
    case MomoOperation::Creation:
      return OperationCompleted::CreationFailed;
    case MomoOperation::Destruction:
      return OperationCompleted::DestructionFailed;
    case MomoOperation::Scan:
      // Only creation and destruction have a failure event of their own. A failed scan, meta-scan
      // or check yields the same completion as a successful one, so the event alone does not show
      // the error.
      return OperationCompleted::ScanFinished;
    case MomoOperation::MetaScan:
      return OperationCompleted::MetaScanFinished;
    case MomoOperation::Check:
      return OperationCompleted::CheckFinished;
  }
  return OperationCompleted::ScanFinished;
}

namespace {

class ModuleCalls final : public PluginCalls {
 public:
  std::expected<void, momo::CallError> create(const momo::MonitoringModule* module, std::int32_t id,
                                              const momo::SensorSettings& s) override {
    return momo::create_sensor_instance(*module, id, s);
  }
  std::expected<void, momo::CallError> destroy(const momo::MonitoringModule* module,
                                               std::int32_t id) override {
    return momo::destroy_sensor_instance(*module, id);
  }
  std::expected<void, momo::CallError> scan(const momo::MonitoringModule* module,
                                            std::int32_t id) override {
    return momo::execute_sensor_scan(*module, id);
  }
  std::expected<void, momo::CallError> meta_scan(const momo::MonitoringModule* module,
                                                 std::int32_t id,
                                                 const momo::SensorSettings& s) override {
    return momo::execute_meta_scan(*module, id, s);
  }
  std::expected<void, momo::CallError> check(const momo::MonitoringModule* module, std::int32_t id,
                                             const momo::SensorSettings& s) override {
    return momo::execute_check(*module, id, s);
  }
};

}  // namespace

std::shared_ptr<PluginCalls> module_calls() {
  // Built on the first call, which the language makes thread-safe. Later callers share the same
  // object, which works because ModuleCalls holds no state.
  static const std::shared_ptr<PluginCalls> calls = std::make_shared<ModuleCalls>();
  return calls;
}

CallOutcome run_call(PluginCalls& calls, const std::shared_ptr<momo::MonitoringModule>& module,
                     MomoOperation kind, std::int32_t id,
                     std::optional<momo::SensorSettings> settings) noexcept {
  try {
    const momo::MonitoringModule* m = module.get();
    switch (kind) {
      case MomoOperation::Creation:
        return {calls.create(m, id, *settings), std::nullopt};
      case MomoOperation::Destruction:
        return {calls.destroy(m, id), std::nullopt};
      case MomoOperation::Scan:
        return {calls.scan(m, id), std::nullopt};
      case MomoOperation::MetaScan:
        return {calls.meta_scan(m, id, *settings), std::nullopt};
      case MomoOperation::Check:
        return {calls.check(m, id, *settings), std::nullopt};
    }
    return {{}, std::string("unknown operation")};
  } catch (const std::exception& e) {
    // An exception must not unwind into the pool thread; the call counts as not serviced.
    return {{}, std::string("Panic(") + e.what() + ")"};
  } catch (...) {
    return {{}, std::string("Panic(unknown)")};
  }
}

}  // namespace tarnwick::momo_source
