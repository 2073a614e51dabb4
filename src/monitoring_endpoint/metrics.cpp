/*
 * Takes a snapshot of the components' latest values, renders it as JSON and describes that JSON
 * for OpenAPI. Metrics::read copies the values out of the channels, and to_json works on that copy
 * alone, so later updates cannot alter a document in progress. schema() refers to its parts by
 * name only; register_schema adds the parts under those names so that the references resolve. A
 * new component needs an entry in each of these steps.
 */
#include "monitoring_endpoint/metrics.h"

#include <utility>

namespace tarnwick::monitoring_endpoint::metrics {

namespace {

// Skips anything but an object, so an empty part leaves its key out rather than showing null.
void insert_part(nlohmann::json& out, const char* key, nlohmann::json part) {
  if (part.is_object()) out[key] = std::move(part);
}

nlohmann::json reference(std::string_view schema, const char* description) {
  // A reference with siblings is ignored by OpenAPI 3.0 readers; wrapping it keeps the
  // property's own description.
  nlohmann::json ref = {{"$ref", "#/components/schemas/" + std::string(schema)}};
  // The explicit array keeps this one-element list a JSON array, the form "allOf" requires.
  return {{"allOf", nlohmann::json::array({std::move(ref)})}, {"description", description}};
}

// Registers a part through its own registration and checks that the name was not already
// taken by another schema.
template <typename Part>
std::expected<void, std::string> register_part(nlohmann::json& schemas) {
  const std::string name(Part::schema_name());
  Part::register_schema(schemas);
  // Compared after registration, so an equal entry from an earlier call passes. An absent name
  // reads as null here and counts as a mismatch.
  if (schemas[name] != Part::schema()) {
    return std::unexpected("two different schemas are registered under the name \"" + name + "\"");
  }
  return {};
}

}  // namespace

// The copies are taken one by one, so parts may stem from slightly different moments.
Metrics Metrics::read(const MetricsWatcher& watcher) {
  Metrics out;
  out.scheduler = watcher.scheduler.current();
  out.momos = watcher.momos.current();
  out.process = watcher.process.current();
  out.job_publisher = watcher.job_publisher.current();
  out.fastlane_publisher = watcher.fastlane_publisher.current();
  return out;
}

nlohmann::json Metrics::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  insert_part(out, "scheduler", scheduler.to_json());
  insert_part(out, "momos", momos.to_json());
  insert_part(out, "process", process.to_json());
  insert_part(out, "job_publisher", job_publisher.to_json());
  insert_part(out, "fastlane_publisher", fastlane_publisher.to_json());
  return out;
}

std::string_view Metrics::schema_name() { return "Metrics"; }

nlohmann::json Metrics::schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["scheduler"] = reference(scheduler::metrics::Metrics::schema_name(),
                                      "Information about the probe's scheduler.");
  properties["momos"] =
      reference(momo_source::metrics::Metrics::schema_name(), "Information about the momo source.");
  properties["process"] = reference(process_info::metrics::Metrics::schema_name(),
                                    "Information about current process.");
  // Both publishers point to the same schema, which is why register_schema registers it just once.
  properties["job_publisher"] =
      reference(publisher::byte_publisher::metrics::Metrics::schema_name(),
                "Information about job publisher.");
  properties["fastlane_publisher"] =
      reference(publisher::byte_publisher::metrics::Metrics::schema_name(),
                "Information about fastlane publisher.");
  return {
      {"type", "object"},
      {"description", "An object that provides all metrics."},
      {"properties", std::move(properties)},
      {"required", {"scheduler", "momos", "process", "job_publisher", "fastlane_publisher"}},
  };
}

std::expected<void, std::string> Metrics::register_schema(nlohmann::json& schemas) {
  const std::string name(schema_name());
  // A null `schemas` turns into an object on this first indexed access. An entry already present
  // is left alone and compared below.
  if (!schemas.is_object() || !schemas.contains(name)) schemas[name] = schema();
  if (schemas[name] != schema()) {
    return std::unexpected("two different schemas are registered under the name \"" + name + "\"");
  }
  // The first failure ends the registration; entries added before it remain in `schemas`.
  if (auto done = register_part<scheduler::metrics::Metrics>(schemas); !done) return done;
  if (auto done = register_part<momo_source::metrics::Metrics>(schemas); !done) return done;
  if (auto done = register_part<process_info::metrics::Metrics>(schemas); !done) return done;
  return register_part<publisher::byte_publisher::metrics::Metrics>(schemas);
}

}  // namespace tarnwick::monitoring_endpoint::metrics
