#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::publisher {

// A packed publisher's counters, published on a latest-value channel for the monitoring endpoint
// (shown there as "job_publisher" and "fastlane_publisher").
struct PublisherMetrics {
  // Elements waiting in the publisher's queue when the metrics were last published; elements
  // already taken into the publisher's buffer are not counted.
  std::uint64_t channel_load = 0;
  // Elements published in successful batches.
  std::uint64_t transmitted_messages = 0;
  // Successful batch publications.
  std::uint64_t transmitted_packages = 0;
  // Bytes of the successfully published encoded batches, headers not included.
  std::uint64_t transmitted_bytes = 0;

  friend bool operator==(const PublisherMetrics&, const PublisherMetrics&) = default;

  // {"channel_load":…,"transmitted_bytes":…,"transmitted_messages":…,"transmitted_packages":…};
  // keys sorted.
  nlohmann::json to_json() const;

  // The OpenAPI schema name, "Publisher".
  static std::string_view schema_name();
  // The OpenAPI schema object of this record.
  static nlohmann::json schema();
  // Adds the schema under its name to an OpenAPI "schemas" object, once: a schema of that name
  // that is already there stays unchanged.
  static void register_schema(nlohmann::json& schemas);
  // Registers the schema and returns {"$ref": "#/components/schemas/Publisher"}.
  static nlohmann::json schema_ref(nlohmann::json& schemas);
};

// "Metrics { channel_load: 0, transmitted_messages: 3, transmitted_packages: 1,
// transmitted_bytes: 52 }"
std::string metrics_debug(const PublisherMetrics& metrics);

}  // namespace tarnwick::publisher
