#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::scheduler {

// The scheduler's own counters, published on a latest-value channel for the monitoring endpoint.
struct SchedulerMetrics {
  // Periodic scans found due since start (time-of-day and triggered scans are not counted).
  std::uint64_t sensor_scan_count = 0;
  // Commands waiting in the scheduler's inbound queue at the last tick.
  std::uint64_t channel_load = 0;

  friend bool operator==(const SchedulerMetrics&, const SchedulerMetrics&) = default;

  // {"channel_load": n, "sensor.scan.count": n}
  nlohmann::json to_json() const;

  // The name of the OpenAPI schema, "Scheduler".
  static std::string_view schema_name();
  // The OpenAPI schema object registered under that name.
  static nlohmann::json schema();
  // Adds the schema under its name to an OpenAPI "schemas" object, once: a schema of that name
  // that is already there stays unchanged.
  static void register_schema(nlohmann::json& schemas);
};

// "Metrics { sensor_scan_count: 3, channel_load: 0 }"
std::string metrics_debug(const SchedulerMetrics& metrics);

}  // namespace tarnwick::scheduler
