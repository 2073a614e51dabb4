#pragma once

// The endpoint's metrics document: the latest figures of the scheduler, the momo source, the
// process and both publishers, read afresh from their latest-value channels on every request.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "momo_source/metrics.h"
#include "monitoring_endpoint/process_metrics.h"
#include "publisher/metrics.h"
#include "runtime/watch.h"
#include "scheduler/metrics.h"

namespace tarnwick::monitoring_endpoint {

// The parts of the document, one line each: its key, the type of its figures (the component's
// metrics with their to_json, schema name, schema and registration), and its description in the
// schema. The watcher, the document, its JSON and its schema all follow this list, so a new part
// is one line here and its channel where the program starts. The order is that of the schema's
// "required" list.
#define TARNWICK_METRICS_PARTS(PART)                                                       \
  PART(scheduler, scheduler::SchedulerMetrics, "Information about the probe's scheduler.") \
  PART(momos, momo_source::MomoSourceMetrics, "Information about the momo source.")        \
  PART(process, ProcessMetrics, "Information about current process.")                      \
  PART(job_publisher, publisher::PublisherMetrics, "Information about job publisher.")     \
  PART(fastlane_publisher, publisher::PublisherMetrics, "Information about fastlane publisher.")

// One receiver of each component's channel. Copies share the channels; reading never marks a
// value seen, so any number of requests read the same values.
struct MetricsWatcher {
#define TARNWICK_METRICS_CHANNEL(key, Figures, description) runtime::WatchReceiver<Figures> key;
  TARNWICK_METRICS_PARTS(TARNWICK_METRICS_CHANNEL)
#undef TARNWICK_METRICS_CHANNEL
};

// The document, one member per part.
struct Metrics {
#define TARNWICK_METRICS_FIGURES(key, Figures, description) Figures key;
  TARNWICK_METRICS_PARTS(TARNWICK_METRICS_FIGURES)
#undef TARNWICK_METRICS_FIGURES

  friend bool operator==(const Metrics&, const Metrics&) = default;

  // Reads the channels one after the other, each lock held only for the copy.
  static Metrics read(const MetricsWatcher& watcher);

  // The JSON object; keys sorted at every level. A part whose JSON form is empty (not an
  // object) is left out.
  nlohmann::json to_json() const;

  // The OpenAPI schema name, "Metrics".
  static std::string_view schema_name();
  static nlohmann::json schema();
  // Registers "Metrics" (unless present) and the schemas of its parts ("Scheduler", "Momos",
  // "Process" and "Publisher"). A name already taken by a different schema is a programming error
  // that stops the generation of the description: its text is the error.
  static std::expected<void, std::string> register_schema(nlohmann::json& schemas);
};

}  // namespace tarnwick::monitoring_endpoint
