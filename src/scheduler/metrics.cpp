#include "scheduler/metrics.h"

#include <fmt/format.h>

namespace tarnwick::scheduler {

namespace {

constexpr const char* kScanCountKey = "sensor.scan.count";
constexpr const char* kChannelLoadKey = "channel_load";

nlohmann::json unsigned_property(std::string_view description) {
  return nlohmann::json{
      {"type", "integer"}, {"format", "uint64"}, {"description", std::string(description)}};
}

}  // namespace

nlohmann::json SchedulerMetrics::to_json() const {
  // nlohmann's object keeps its keys sorted: "channel_load" comes first.
  nlohmann::json out = nlohmann::json::object();
  out[kScanCountKey] = sensor_scan_count;
  out[kChannelLoadKey] = channel_load;
  return out;
}

std::string_view SchedulerMetrics::schema_name() { return "Scheduler"; }

nlohmann::json SchedulerMetrics::schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties[kScanCountKey] = unsigned_property(
      "The number of sensor scans the probe performed since start.\n\n"
      "This counter can be used to derive the scans per second. A metric measuring the load of "
      "the\nprobe.");
  properties[kChannelLoadKey] =
      unsigned_property("The number of elements waiting in the scheduler-inbound channel.");
  return nlohmann::json{{"type", "object"},
                        {"description", "Accumulated metrics of the scheduler."},
                        {"required", nlohmann::json::array({kScanCountKey, kChannelLoadKey})},
                        {"properties", std::move(properties)}};
}

void SchedulerMetrics::register_schema(nlohmann::json& schemas) {
  const std::string name(schema_name());
  if (schemas.is_object() && schemas.contains(name)) {
    return;
  }
  schemas[name] = schema();
}

std::string metrics_debug(const SchedulerMetrics& metrics) {
  return fmt::format("Metrics {{ sensor_scan_count: {}, channel_load: {} }}",
                     metrics.sensor_scan_count, metrics.channel_load);
}

}  // namespace tarnwick::scheduler
