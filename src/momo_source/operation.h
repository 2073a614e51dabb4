#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "momo/call_error.h"
#include "momo/monitoring_module.h"
#include "momo/sensor_settings.h"
#include "momo_source/instance/event.h"

namespace tarnwick::momo_source {

// The kind of a plug-in call.
enum class MomoOperation { Creation, Destruction, Scan, MetaScan, Check };

const char* name(MomoOperation kind);

// The completion a call of this kind yields when it returns success or failure.
instance::OperationCompleted success_completion(MomoOperation kind);
instance::OperationCompleted failure_completion(MomoOperation kind);

// How the momo source reaches a module. The real one calls the module's wrappers; tests can
// stand in a table of fake modules where no real module can show a path (a call that never
// yields a result, for one).
class PluginCalls {
 public:
  virtual ~PluginCalls() = default;
  virtual std::expected<void, momo::CallError> create(const momo::MonitoringModule* module,
                                                      std::int32_t id,
                                                      const momo::SensorSettings& s) = 0;
  virtual std::expected<void, momo::CallError> destroy(const momo::MonitoringModule* module,
                                                       std::int32_t id) = 0;
  virtual std::expected<void, momo::CallError> scan(const momo::MonitoringModule* module,
                                                    std::int32_t id) = 0;
  virtual std::expected<void, momo::CallError> meta_scan(const momo::MonitoringModule* module,
                                                         std::int32_t id,
                                                         const momo::SensorSettings& s) = 0;
  virtual std::expected<void, momo::CallError> check(const momo::MonitoringModule* module,
                                                     std::int32_t id,
                                                     const momo::SensorSettings& s) = 0;
};

// The module wrappers themselves.
std::shared_ptr<PluginCalls> module_calls();

// What a call on the pool came back with: its result, or the failure to run it at all.
struct CallOutcome {
  std::expected<void, momo::CallError> result;
  std::optional<std::string> join_error;  // set when the work ended without a result
};

// Runs one call on the calling (worker) thread. The settings are the work's own: encoded,
// read by the module and released here, never shared with the waiting side.
CallOutcome run_call(PluginCalls& calls, const std::shared_ptr<momo::MonitoringModule>& module,
                     MomoOperation kind, std::int32_t id,
                     std::optional<momo::SensorSettings> settings) noexcept;

}  // namespace tarnwick::momo_source
