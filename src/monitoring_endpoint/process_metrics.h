#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::monitoring_endpoint {

// The probe's own process as the refresher last measured it.
struct ProcessMetrics {
  // Percent of all logical CPUs together: 100 means every CPU fully busy. Not finite when no CPU
  // was counted.
  float cpu_load = 0.0F;
  // Resident memory in bytes.
  std::uint64_t memory_usage = 0;
  // Whole seconds since the process started.
  std::uint64_t runtime = 0;

  friend bool operator==(const ProcessMetrics&, const ProcessMetrics&) = default;

  // {"cpu.load":…,"memory.usage":…,"runtime":…}; "cpu.load" only when the load is finite.
  nlohmann::json to_json() const;

  // The OpenAPI schema name, "Process".
  static std::string_view schema_name();
  // The OpenAPI schema object of this record.
  static nlohmann::json schema();
  // Adds the schema under its name to an OpenAPI "schemas" object; a schema of that name that
  // is already there stays unchanged.
  static void register_schema(nlohmann::json& schemas);
};

// "Metrics { cpu_load: 1.5, memory_usage: 1024, runtime: 3 }"
std::string debug(const ProcessMetrics& metrics);

}  // namespace tarnwick::monitoring_endpoint
