#include "monitoring_endpoint/process_metrics.h"

#include <cmath>

#include <fmt/format.h>

namespace tarnwick::monitoring_endpoint {

namespace {

constexpr const char* kCpuLoadKey = "cpu.load";
constexpr const char* kMemoryUsageKey = "memory.usage";
constexpr const char* kRuntimeKey = "runtime";

}  // namespace

nlohmann::json ProcessMetrics::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (std::isfinite(cpu_load)) {
    // Widened on purpose: the document shows the 64-bit value nearest to the 32-bit one, and
    // the JSON writer gives its shortest round-trip text (3.299999952316284, 12.0).
    out[kCpuLoadKey] = static_cast<double>(cpu_load);
  }
  out[kMemoryUsageKey] = memory_usage;
  out[kRuntimeKey] = runtime;
  return out;
}

std::string_view ProcessMetrics::schema_name() { return "Process"; }

nlohmann::json ProcessMetrics::schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties[kCpuLoadKey] = {{"type", "number"},
                             {"format", "float"},
                             {"description", "The CPU load of the current process in `%`."}};
  properties[kMemoryUsageKey] = {
      {"type", "integer"},
      {"format", "uint64"},
      {"description", "The memory the current process has allocated in `bytes`."}};
  properties[kRuntimeKey] = {{"type", "integer"},
                             {"format", "uint64"},
                             {"description", "Time the process is running in `seconds`."}};
  return {
      {"type", "object"},
      {"description",
       "An object that provides the actual metrics of the process.\n\n"
       "This includes the cpu load, memory usage and for how long the process is running."},
      {"properties", std::move(properties)},
      {"required", {kCpuLoadKey, kMemoryUsageKey, kRuntimeKey}},
  };
}

void ProcessMetrics::register_schema(nlohmann::json& schemas) {
  const std::string name(schema_name());
  if (schemas.is_object() && schemas.contains(name)) return;
  schemas[name] = schema();
}

std::string debug(const ProcessMetrics& metrics) {
  return fmt::format("Metrics {{ cpu_load: {}, memory_usage: {}, runtime: {} }}", metrics.cpu_load,
                     metrics.memory_usage, metrics.runtime);
}

}  // namespace tarnwick::monitoring_endpoint
