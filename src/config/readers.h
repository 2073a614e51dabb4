#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/node.h"
#include "config/read_error.h"
#include "config/value_readers.h"

// Record readers: one per record of the configuration. Each accepts a map (read by key; unknown
// keys ignored) or an array (read by position) and fails on any other kind of node.
namespace tarnwick::config {

// The same as Config::visit_map.
ReadResult<Config> visit_config(const Node& root);
ReadResult<ProbeConfig> visit_probe_fields(
    const std::vector<std::pair<std::string, const Node*>>& entries);
ReadResult<NatsConfig> visit_nats(const Node& node);
ReadResult<MomoConfig> visit_momo(const Node& node);
ReadResult<SchedulerConfig> visit_scheduler(const Node& node);
ReadResult<qmk_logger::Config> visit_logging(const Node& node);
ReadResult<qmk_logger::ConsoleConfig> visit_console(const Node& node);
ReadResult<qmk_logger::FileConfig> visit_file(const Node& node);
ReadResult<qmk_logger::OtelConfig> visit_otel(const Node& node);
ReadResult<qmk_logger::JournaldConfig> visit_journald(const Node& node);
ReadResult<PublisherConfig> visit_publisher(const Node& node);
ReadResult<ObservabilityConfig> visit_observability(const Node& node);
ReadResult<Endpoint> visit_endpoint(const Node& node);

}  // namespace tarnwick::config
