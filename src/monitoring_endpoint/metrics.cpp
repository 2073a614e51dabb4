/*
 * Builds the metrics document, its JSON form and its schema from one table of parts. The table
 * pairs a watcher channel with the Metrics member that receives its value, and for_each_part
 * applies a generic visitor to its entries. read fills the members, to_json writes them out, and
 * schema and register_schema describe them, so a part added to the list reaches these steps
 * together.
 */
#include "monitoring_endpoint/metrics.h"

#include <tuple>
#include <type_traits>
#include <utility>

namespace tarnwick::monitoring_endpoint {

namespace {

nlohmann::json reference(std::string_view schema, const char* description) {
  // A reference with siblings is ignored by OpenAPI 3.0 readers; wrapping it keeps the
  // property's own description.
  nlohmann::json ref = {{"$ref", "#/components/schemas/" + std::string(schema)}};
  return {{"allOf", nlohmann::json::array({std::move(ref)})}, {"description", description}};
}

// A part of the document: where its figures are read and where they are kept.
template <typename Figures>
struct Part {
  const char* key;
  const char* description;
  // Member pointers name the places without binding an object, which lets the table be a
  // compile-time constant used with any watcher and document.
  runtime::WatchReceiver<Figures> MetricsWatcher::*channel;
  Figures Metrics::*figures;
};

// One `key` gives the JSON property name and both member names, so MetricsWatcher and Metrics must
// spell it alike.
#define TARNWICK_METRICS_PART(key, Figures, description) \
  Part<Figures>{#key, description, &MetricsWatcher::key, &Metrics::key},
constexpr auto kParts = std::tuple{TARNWICK_METRICS_PARTS(TARNWICK_METRICS_PART)};
#undef TARNWICK_METRICS_PART

template <typename Visit>
void for_each_part(Visit&& visit) {
  // The comma fold visits the parts from left to right, in table order, and cannot stop early.
  std::apply([&](const auto&... part) { (visit(part), ...); }, kParts);
}

// Registers a part through its own registration and checks that the name was not already
// taken by another schema.
template <typename Figures>
std::expected<void, std::string> register_part(nlohmann::json& schemas) {
  const std::string name(Figures::schema_name());
  Figures::register_schema(schemas);
  // If the registration stored nothing under this name, the lookup inserts null, which fails the
  // comparison with a real schema as well.
  if (schemas[name] != Figures::schema()) {
    return std::unexpected("two different schemas are registered under the name \"" + name + "\"");
  }
  return {};
}

}  // namespace

Metrics Metrics::read(const MetricsWatcher& watcher) {
  Metrics out;
  // The channels are read one after another, so the parts need not stem from the same instant.
  for_each_part([&](const auto& part) { out.*part.figures = (watcher.*part.channel).current(); });
  return out;
}

nlohmann::json Metrics::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  for_each_part([&](const auto& part) {
    // A part whose figures give something other than an object, such as null, gets no key in the
    // document.
    if (nlohmann::json figures = (this->*part.figures).to_json(); figures.is_object()) {
      out[part.key] = std::move(figures);
    }
  });
  return out;
}

std::string_view Metrics::schema_name() { return "Metrics"; }

nlohmann::json Metrics::schema() {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  // The visitor is generic and sees only a Part, so the figures' type is recovered from its member
  // pointer to reach the static schema functions.
  for_each_part([&](const auto& part) {
    using Figures = std::remove_cvref_t<decltype(std::declval<Metrics>().*part.figures)>;
    properties[part.key] = reference(Figures::schema_name(), part.description);
    required.push_back(part.key);
  });
  return {
      {"type", "object"},
      {"description", "An object that provides all metrics."},
      {"properties", std::move(properties)},
      {"required", std::move(required)},
  };
}

std::expected<void, std::string> Metrics::register_schema(nlohmann::json& schemas) {
  const std::string name(schema_name());
  // An existing entry is kept and compared below, so registering twice succeeds. A null `schemas`
  // turns into an object on this assignment.
  if (!schemas.is_object() || !schemas.contains(name)) schemas[name] = schema();
  if (schemas[name] != schema()) {
    return std::unexpected("two different schemas are registered under the name \"" + name + "\"");
  }
  std::expected<void, std::string> done;
  for_each_part([&](const auto& part) {
    using Figures = std::remove_cvref_t<decltype(std::declval<Metrics>().*part.figures)>;
    // Once a part has failed, the remaining ones are skipped and the first message survives.
    // Schemas registered before that stay in `schemas`.
    if (done) done = register_part<Figures>(schemas);
  });
  return done;
}

}  // namespace tarnwick::monitoring_endpoint
