/*
 * Supplies default publisher and logging settings, equality for the whole configuration, and a
 * one-line debug text for it. Equality and Config::debug both work section by section: each passes
 * its sections to an operator or a debug overload for that type, and nested values such as the
 * endpoint are handled the same way. The debug text shows a fixed placeholder for the probe's
 * access key. A new section has to be added to both, or it is neither compared nor printed.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "config/debug_text.h"

namespace tarnwick::config {

// The values are given by position, so reordering the members of PublisherConfig would change
// their meaning, and swapping the first two could go unnoticed by the compiler.
PublisherConfig default_job_data_publisher() { return PublisherConfig{1000000, 1000, Seconds{5}}; }

// Differs from the job data default only in the first number, which is a hundredth of that one.
PublisherConfig default_fastlane_publisher() { return PublisherConfig{10000, 1000, Seconds{5}}; }

// Console output at Info without timestamps is what these settings leave on; the file, the filter,
// otel and journald are switched off explicitly, so the result does not rest on the library's own
// defaults for them.
qmk_logger::Config default_logging() {
  qmk_logger::Config logging;
  logging.console.level = qmk_logger::Level::Info;
  logging.console.without_time = true;
  logging.global_filter.reset();
  logging.file.reset();
  logging.otel.enabled = false;
  logging.journald.level = qmk_logger::Level::Off;
  // Set even though journald is off, so raising the level alone is enough to log with this prefix.
  logging.journald.field_prefix = "TARNWICK";
  return logging;
}

namespace {

bool same_file(const qmk_logger::FileConfig& a, const qmk_logger::FileConfig& b) {
  return a.level == b.level && a.directory == b.directory && a.max_size == b.max_size &&
         a.max_files_kept == b.max_files_kept;
}

// Compares the logging settings field by field. A difference in a field not named here or in
// same_file does not make two configurations unequal, so a newly used setting has to be added.
bool same_logging(const qmk_logger::Config& a, const qmk_logger::Config& b) {
  // Presence is compared first, so that once a.file is known to be set, b.file can be dereferenced
  // too. Two absent files count as equal.
  if (a.file.has_value() != b.file.has_value()) return false;
  if (a.file && !same_file(*a.file, *b.file)) return false;
  return a.console.level == b.console.level && a.console.without_time == b.console.without_time &&
         a.global_filter == b.global_filter && a.otel.enabled == b.otel.enabled &&
         a.journald.level == b.journald.level && a.journald.field_prefix == b.journald.field_prefix;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

bool operator==(const Config& a, const Config& b) {
  return a.probe == b.probe && a.nats == b.nats && a.momo == b.momo && a.scheduler == b.scheduler &&
         same_logging(a.logging, b.logging) && a.job_data_publisher == b.job_data_publisher &&
         a.fastlane_publisher == b.fastlane_publisher && a.observability == b.observability;
}

// The access key is part of the format string and is never read, so two probes that differ only in
// their key print the same text. Doubled braces stand for single ones in the output.
std::string debug(const ProbeConfig& probe) {
  return fmt::format(
      "Config {{ id: {}, access_key: \"<redacted>\", name: {}, max_scheduling_delay: {}, "
      "heartbeat_interval: {}, channel_capacity: {} }}",
      boost::uuids::to_string(probe.id), debug_quoted(probe.name),
      debug_seconds(probe.max_scheduling_delay), debug_seconds(probe.heartbeat_interval),
      debug_optional(probe.channel_capacity, [](std::uint64_t v) { return std::to_string(v); }));
}

// The URL and the authentication are printed by their own debug functions, so what they reveal is
// decided there and not here.
std::string debug(const NatsConfig& nats) {
  return fmt::format(
      "Config {{ url: {}, authentication: {}, request_timeout: {}, server_ca: {}, client_name: {} "
      "}}",
      nats.url.debug(), debug(nats.authentication), debug_seconds(nats.request_timeout),
      debug_optional(nats.server_ca, [](const std::filesystem::path& p) { return debug_path(p); }),
      debug_quoted(nats.client_name));
}

std::string debug(const MomoConfig& momo) {
  return fmt::format("Config {{ dir: {}, timeout: {}, channel_size: {} }}", debug_path(momo.dir),
                     debug_seconds(momo.timeout), momo.channel_size);
}

std::string debug(const SchedulerConfig& scheduler) {
  return fmt::format("Config {{ channel_size: {} }}", scheduler.channel_size);
}

std::string debug(const PublisherConfig& publisher) {
  return fmt::format(
      "Config {{ channel_size: {}, maximum_messages_per_pack: {}, retry_publication_delay: {} }}",
      publisher.channel_size, publisher.maximum_messages_per_pack,
      debug_seconds(publisher.retry_publication_delay));
}

std::string debug(const Endpoint& endpoint) {
  return fmt::format("Endpoint {{ interface: {}, port: {} }}", endpoint.interface.debug(),
                     endpoint.port);
}

std::string debug(const ObservabilityConfig& observability) {
  return fmt::format("Config {{ enable_endpoint: {}, endpoint: {}, process_check_interval: {} }}",
                     bool_text(observability.enable_endpoint), debug(observability.endpoint),
                     debug_seconds(observability.process_check_interval));
}

std::string debug(const qmk_logger::Config& logging) {
  // Describes a file section that is present; debug_optional receives it as the formatter for the
  // optional below.
  auto file = [](const qmk_logger::FileConfig& f) {
    return fmt::format("Config {{ level: {}, directory: {}, max_size: {}, max_files_kept: {} }}",
                       debug_level(f.level), debug_path(f.directory), f.max_size, f.max_files_kept);
  };
  return fmt::format(
      "Config {{ console: Config {{ level: {}, without_time: {} }}, global_filter: {}, file: {}, "
      "otel: Config {{ enabled: {} }}, journald: Config {{ level: {}, field_prefix: {} }} }}",
      debug_level(logging.console.level), bool_text(logging.console.without_time),
      debug_optional(logging.global_filter, [](const std::string& s) { return debug_quoted(s); }),
      debug_optional(logging.file, file), bool_text(logging.otel.enabled),
      debug_level(logging.journald.level),
      debug_optional(logging.journald.field_prefix,
                     [](const std::string& s) { return debug_quoted(s); }));
}

// The calls name config:: because inside this member a plain debug would find the member itself,
// which takes no argument, and hide the free overloads.
std::string Config::debug() const {
  return fmt::format(
      "Config {{ probe: {}, nats: {}, momo: {}, scheduler: {}, logging: {}, job_data_publisher: "
      "{}, fastlane_publisher: {}, observability: {} }}",
      config::debug(probe), config::debug(nats), config::debug(momo), config::debug(scheduler),
      config::debug(logging), config::debug(job_data_publisher), config::debug(fastlane_publisher),
      config::debug(observability));
}

}  // namespace tarnwick::config
