#pragma once

// The metrics API and its OpenAPI description.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "monitoring_endpoint/metrics.h"
#include "monitoring_endpoint/response.h"

namespace tarnwick::monitoring_endpoint {

inline constexpr std::string_view kTarget = "tarnwick::monitoring_endpoint";

// What the probe passes for the description's title and version.
inline constexpr std::string_view kApiTitle = "Tarnwick for VELK";
inline constexpr std::string_view kApiVersion = "3.6.1";

struct Api {
  // The API's path prefix joined with the operation's path "/".
  static constexpr std::string_view kMetricsPath = "/v1/metrics";
  static constexpr std::string_view kJsonType = "application/json; charset=utf-8";

  // GET "/v1/metrics": the document read afresh from the watcher, compact with sorted keys.
  static Response metrics(const MetricsWatcher& watcher);

  // The operation's OpenAPI object.
  static nlohmann::json metrics_operation();
};

// The complete OpenAPI 3.0.0 description of the API: one tag, one operation, the registered
// schemas, no servers and no security schemes. An error when two schemas claim one name.
std::expected<nlohmann::json, std::string> openapi_service(std::string_view title,
                                                           std::string_view version);

}  // namespace tarnwick::monitoring_endpoint
