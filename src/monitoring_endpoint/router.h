#pragma once

// The endpoint's routing table with its cross-origin layer, independent of the transport:
// "/" the index page, "/v1/metrics" the metrics document, "/docs" and beneath it the API
// browser, all GET. Other paths are 404, other methods on a route 405.

#include <nlohmann/json.hpp>

#include "monitoring_endpoint/metrics.h"
#include "monitoring_endpoint/response.h"
#include "monitoring_endpoint/swagger_ui.h"

namespace tarnwick::monitoring_endpoint {

class Router {
 public:
  Router(MetricsWatcher watcher, const nlohmann::json& description);

  // Safe from any number of threads at once: it only reads the watcher's channels.
  Response handle(const Request& request) const;

 private:
  Response route(const Request& request) const;

  MetricsWatcher watcher_;
  SwaggerUi docs_;
};

// The cross-origin layer on its own: any origin, any method, any header, no credentials, and a
// preflight answer browsers may keep for 86400 seconds. A preflight is answered here; other
// answers get the origin header when the request came with an Origin.
std::optional<Response> cors_preflight(const Request& request);
void cors_decorate(const Request& request, Response& response);

}  // namespace tarnwick::monitoring_endpoint
