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

namespace tarnwick::monitoring_endpoint::metrics {

// One receiver of each component's channel. Copies share the channels; reading never marks a
// value seen, so any number of requests read the same values.
struct MetricsWatcher {
  runtime::WatchReceiver<scheduler::metrics::Metrics> scheduler;
  runtime::WatchReceiver<momo_source::metrics::Metrics> momos;
  runtime::WatchReceiver<process_info::metrics::Metrics> process;
  runtime::WatchReceiver<publisher::byte_publisher::metrics::Metrics> job_publisher;
  runtime::WatchReceiver<publisher::byte_publisher::metrics::Metrics> fastlane_publisher;
};

// The document, one member per component.
struct Metrics {
  scheduler::metrics::Metrics scheduler;
  momo_source::metrics::Metrics momos;
  process_info::metrics::Metrics process;
  publisher::byte_publisher::metrics::Metrics job_publisher;
  publisher::byte_publisher::metrics::Metrics fastlane_publisher;

  friend bool operator==(const Metrics&, const Metrics&) = default;

  // Reads the five channels one after the other, each lock held only for the copy.
  static Metrics read(const MetricsWatcher& watcher);

  // The JSON object; keys sorted at every level. A part whose JSON form is empty (not an
  // object) is left out.
  nlohmann::json to_json() const;

  // The OpenAPI schema name, "Metrics".
  static std::string_view schema_name();
  static nlohmann::json schema();
  // Registers "Metrics" (unless present) and the part schemas "Scheduler", "Momos", "Process"
  // and "Publisher". A name already taken by a different schema is a programming error that
  // stops the generation of the description: its text is the error.
  static std::expected<void, std::string> register_schema(nlohmann::json& schemas);
};

}  // namespace tarnwick::monitoring_endpoint::metrics
