/*
 * Answers the metrics request and describes that answer in OpenAPI terms, both from the same
 * Metrics type. The request side reads the watcher, turns the figures into JSON and wraps the text
 * in a Response. The description side starts at openapi_service, which lets Metrics fill the
 * schema table and then places metrics_operation under the metrics path. Nothing is kept between
 * calls.
 */
#include "monitoring_endpoint/api.h"

#include <exception>
#include <utility>

namespace tarnwick::monitoring_endpoint {

namespace {

// Used by the operation and by the top-level tag list, which are linked only through this equal
// string.
constexpr const char* kTag = "Metrics";

}  // namespace

Response Api::metrics(const MetricsWatcher& watcher) {
  const Metrics document = Metrics::read(watcher);
  try {
    std::string body = document.to_json().dump();
    return Response::owned(200, kJsonType, std::move(body));
  } catch (const std::exception& e) {
    // Cannot happen for these values (non-finite loads are left out), but a failed write is
    // answered, not thrown across the connection.
    return Response::owned(500, "text/plain; charset=utf-8", e.what());
  }
}

nlohmann::json Api::metrics_operation() {
  // The name must be the one Metrics::register_schema stores under, or the reference points at
  // nothing.
  nlohmann::json schema = {{"$ref", "#/components/schemas/" + std::string(Metrics::schema_name())}};
  nlohmann::json content = nlohmann::json::object();
  content[std::string(kJsonType)] = {{"schema", std::move(schema)}};
  nlohmann::json responses = nlohmann::json::object();
  responses["200"] = {{"description", ""}, {"content", std::move(content)}};
  return {
      {"tags", nlohmann::json::array({kTag})},
      {"summary", "Provides all metrics of the application."},
      {"operationId", "metrics"},
      {"responses", std::move(responses)},
  };
}

std::expected<nlohmann::json, std::string> openapi_service(std::string_view title,
                                                           std::string_view version) {
  nlohmann::json schemas = nlohmann::json::object();
  if (auto registered = Metrics::register_schema(schemas); !registered) {
    return std::unexpected(registered.error());
  }
  nlohmann::json paths = nlohmann::json::object();
  paths[std::string(Api::kMetricsPath)] = {{"get", Api::metrics_operation()}};
  nlohmann::json tag = {
      {"name", kTag},
      {"description",
       "Endpoint definitions that provide metrics about the application and system state."}};
  // The type is spelled out because the function returns std::expected, so the nested braces must
  // first become a JSON object.
  return nlohmann::json{
      {"openapi", "3.0.0"},
      {"info", {{"title", std::string(title)}, {"version", std::string(version)}}},
      {"tags", nlohmann::json::array({std::move(tag)})},
      {"paths", std::move(paths)},
      {"components", {{"schemas", std::move(schemas)}}},
  };
}

}  // namespace tarnwick::monitoring_endpoint
