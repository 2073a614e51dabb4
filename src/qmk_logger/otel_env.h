#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::qmk_logger {

// Reads one environment variable; nullopt when it is unset. Tests pass a table instead of the
// process environment.
using OtelEnvLookup = std::function<std::optional<std::string>(const std::string&)>;

OtelEnvLookup otel_process_env();

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Only plain "http" is accepted; an unset or non-UTF-8 variable passes.
bool protocol_supported(const OtelEnvLookup& env);

// Where and how the exporter sends its requests.
struct ExporterSettings {
  std::string endpoint = "http://localhost:4318/v1/traces";
  KeyValues headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;
};

// The exporter's defaults changed by the OTLP environment variables. An error for an endpoint
// that is no http(s) URL or a compression other than "gzip" and "none".
std::expected<ExporterSettings, std::string> exporter_settings(const OtelEnvLookup& env);

struct BatchSettings {
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
};

// The batch processor's defaults changed by the OTEL_BSP variables; bad values keep the default.
BatchSettings batch_settings(const OtelEnvLookup& env);

// "k=v,k2=v2" with percent-encoded keys and values; malformed entries are skipped.
KeyValues parse_key_values(std::string_view text);

// The resource attributes: OTEL_RESOURCE_ATTRIBUTES, with service.name from OTEL_SERVICE_NAME
// or else "unknown_service:" and the executable's name.
KeyValues resource_attributes(const OtelEnvLookup& env);

}  // namespace tarnwick::qmk_logger
