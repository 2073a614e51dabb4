#include "momo_source/metrics.h"

namespace tarnwick::momo_source {

namespace {

nlohmann::json counter(const char* description) {
  return {{"type", "integer"}, {"format", "uint64"}, {"description", description}};
}

}  // namespace

nlohmann::json MomoSourceMetrics::to_json() const {
  // nlohmann::json objects keep their keys sorted.
  nlohmann::json out = nlohmann::json::object();
  out["zombie_count"] = zombie_count;
  out["instance_count"] = instance_count;
  out["open_requests"] = open_requests;
  out["channel_load"] = channel_load;
  return out;
}

std::string_view MomoSourceMetrics::schema_name() { return "Momos"; }

nlohmann::json MomoSourceMetrics::schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["zombie_count"] =
      counter("How many threads have exceeded their timeout or have failed to be destroyed?");
  properties["instance_count"] =
      counter("Number of instances (sensors, metascans, etc.) currently registered.");
  properties["open_requests"] = counter("Number of currently active momo operations.");
  properties["channel_load"] = counter("Number of elements on the inbound channel.");
  return {
      {"type", "object"},
      {"description", "Accumulated metrics of the momo source."},
      {"properties", properties},
      {"required", {"zombie_count", "instance_count", "open_requests", "channel_load"}},
  };
}

void MomoSourceMetrics::register_schema(nlohmann::json& schemas) {
  const std::string name(schema_name());
  if (schemas.is_object() && schemas.contains(name)) return;
  schemas[name] = schema();
}

}  // namespace tarnwick::momo_source
