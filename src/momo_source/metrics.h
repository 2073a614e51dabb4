#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::momo_source {

// The momo source's figures, published on a latest-value channel for the monitoring endpoint and
// the hanging-threads watcher.
struct MomoSourceMetrics {
  // Instances in Failed(Destruction) or Failed(Timeout).
  std::uint64_t zombie_count = 0;
  // Instances in the table, of every kind and state.
  std::uint64_t instance_count = 0;
  // Plug-in calls started and not yet completed, timed out or failed.
  std::uint64_t open_requests = 0;
  // Commands waiting in the inbound queue.
  std::uint64_t channel_load = 0;

  // {"channel_load":…,"instance_count":…,"open_requests":…,"zombie_count":…}; keys sorted.
  nlohmann::json to_json() const;

  // The OpenAPI schema name, "Momos".
  static std::string_view schema_name();
  // The OpenAPI schema object of this record.
  static nlohmann::json schema();
  // Adds the schema under its name to an OpenAPI "schemas" object; a schema of that name that
  // is already there stays unchanged.
  static void register_schema(nlohmann::json& schemas);

  friend bool operator==(const MomoSourceMetrics&, const MomoSourceMetrics&) = default;
};

}  // namespace tarnwick::momo_source
