/*
 * Turns the publisher's counters into JSON and describes that JSON as an OpenAPI schema. The
 * values and the schema are built from the same key constants, so a key renamed here changes in
 * both.
 */
#include "publisher/metrics.h"

#include <fmt/format.h>

namespace tarnwick::publisher {

namespace {

constexpr const char* kChannelLoad = "channel_load";
constexpr const char* kMessages = "transmitted_messages";
constexpr const char* kPackages = "transmitted_packages";
constexpr const char* kBytes = "transmitted_bytes";

nlohmann::json counter(const char* description) {
  return {{"type", "integer"}, {"format", "uint64"}, {"description", description}};
}

}  // namespace

nlohmann::json PublisherMetrics::to_json() const {
  // nlohmann::json objects keep their keys sorted.
  nlohmann::json out = nlohmann::json::object();
  out[kChannelLoad] = channel_load;
  out[kMessages] = transmitted_messages;
  out[kPackages] = transmitted_packages;
  out[kBytes] = transmitted_bytes;
  return out;
}

std::string_view PublisherMetrics::schema_name() { return "Publisher"; }

nlohmann::json PublisherMetrics::schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties[kChannelLoad] =
      counter("The number of elements waiting in the publisher-inbound channel.");
  properties[kMessages] = counter("Total messages transmitted.");
  properties[kPackages] = counter("Total packages transmitted.");
  properties[kBytes] = counter("Total bytes transmitted.");
  // nlohmann::json reads a braced list as an object only when each entry is a pair that starts
  // with a string. The outer list therefore becomes an object, while the four plain keys under
  // "required" become an array.
  return {
      {"type", "object"},
      {"description", "Accumulated metrics of the [`PackedBytesPublisher`]."},
      {"properties", properties},
      {"required", {kChannelLoad, kMessages, kPackages, kBytes}},
  };
}

void PublisherMetrics::register_schema(nlohmann::json& schemas) {
  const std::string name(schema_name());
  if (schemas.is_object() && schemas.contains(name)) return;
  // A null schemas value turns into an object at this assignment; another non-object, such as an
  // array, makes the library throw.
  schemas[name] = schema();
}

nlohmann::json PublisherMetrics::schema_ref(nlohmann::json& schemas) {
  // Registered first, so that the returned reference has a target in the same document.
  register_schema(schemas);
  return {{"$ref", fmt::format("#/components/schemas/{}", schema_name())}};
}

std::string metrics_debug(const PublisherMetrics& metrics) {
  // Doubled braces are fmt's escape for a single literal brace.
  return fmt::format(
      "Metrics {{ channel_load: {}, transmitted_messages: {}, transmitted_packages: {}, "
      "transmitted_bytes: {} }}",
      metrics.channel_load, metrics.transmitted_messages, metrics.transmitted_packages,
      metrics.transmitted_bytes);
}

}  // namespace tarnwick::publisher
