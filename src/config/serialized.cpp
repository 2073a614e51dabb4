#include "config/serialized.h"

#include <boost/uuid/uuid_io.hpp>

#include "config/byte_size.h"
#include "config/cli_values.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {
namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// Lets the nested builders return plain values without passing an error through each level. It
// carries no data, because the message is the same for every path.
struct InvalidPath {};

SerialValue text(std::string value) { return {std::move(value)}; }
SerialValue number(std::uint64_t value) { return {value}; }
SerialValue boolean(bool value) { return {value}; }
SerialValue record(SerialRecord fields) { return {std::move(fields)}; }
// Durations held in whole seconds need no rounding; finer ones are rounded by whole_seconds.
SerialValue seconds(std::chrono::seconds value) {
  // Negative durations become 0; a bare cast would turn -1 into 18446744073709551615.
  return {value.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(value.count())};
}

SerialValue path(const std::filesystem::path& value) {
  if (!qmk_logger::is_utf8(value.native())) throw InvalidPath{};
  return {value.native()};
}

std::string level_text(qmk_logger::Level level) {
  return std::string(qmk_logger::level_name(level));
}

SerialValue interface(const NetworkInterface& value) {
  switch (value.kind) {
    case NetworkInterface::Kind::Localhost:
      return text("localhost");
    case NetworkInterface::Kind::AllInterfaces:
      return text("allinterfaces");
    case NetworkInterface::Kind::Custom:
      break;
  }
  // A custom address carries a tag, which sets it apart from the two plain words above.
  return {TaggedScalar{"!custom", value.address_text()}};
}

// The kind of authentication is not written by name; the keys alone show it: user with password,
// seed, or path. The last line assumes the one remaining alternative, so a new one needs its own
// branch before it, or std::get throws.
SerialValue authentication(const Authentication& value) {
  if (const auto* user = std::get_if<UserPassword>(&value)) {
    return record({{"user", text(user->user)}, {"password", text(user->password)}});
  }
  if (const auto* nkey = std::get_if<NKey>(&value)) return record({{"seed", text(nkey->seed)}});
  return record({{"path", path(std::get<CredentialsFile>(value).path)}});
}

SerialValue nats(const NatsConfig& value) {
  SerialRecord fields{{"url", text(value.url.text())},
                      {"authentication", authentication(value.authentication)},
                      {"request_timeout", seconds(value.request_timeout)}};
  // Added between the other fields so that the keys keep the order of the table in visit_nats;
  // without a certificate the key is missing altogether.
  if (value.server_ca) fields.push_back({"server_ca", path(*value.server_ca)});
  fields.push_back({"client_name", text(value.client_name)});
  return record(std::move(fields));
}

SerialValue logging(const qmk_logger::Config& value) {
  SerialRecord fields{{"console", record({{"level", text(level_text(value.console.level))},
                                          {"without_time", boolean(value.console.without_time)}})}};
  if (value.global_filter) fields.push_back({"global_filter", text(*value.global_filter)});
  if (value.file) {
    // The size is written as formatted text, while the number of files stays a plain number.
    fields.push_back({"file", record({{"level", text(level_text(value.file->level))},
                                      {"directory", path(value.file->directory)},
                                      {"max_size", text(format_byte_size(value.file->max_size))},
                                      {"max_files_kept", number(value.file->max_files_kept)}})});
  }
  fields.push_back({"otel", record({{"enabled", boolean(value.otel.enabled)}})});
  SerialRecord journald{{"level", text(level_text(value.journald.level))}};
  if (value.journald.field_prefix) {
    journald.push_back({"field_prefix", text(*value.journald.field_prefix)});
  }
  // Always written, even without a prefix, as the level is present in any case.
  fields.push_back({"journald", record(std::move(journald))});
  return record(std::move(fields));
}

SerialValue publisher(const PublisherConfig& value) {
  return record({{"channel_size", number(value.channel_size)},
                 {"maximum_messages_per_pack", number(value.maximum_messages_per_pack)},
                 {"retry_publication_delay", seconds(value.retry_publication_delay)}});
}

SerialValue observability(const ObservabilityConfig& value) {
  return record({{"enable_endpoint", boolean(value.enable_endpoint)},
                 {"endpoint", record({{"interface", interface(value.endpoint.interface)},
                                      {"port", number(value.endpoint.port)}})},
                 {"process_check_interval", seconds(value.process_check_interval)}});
}

// The probe's fields stand at the top level without a section of their own, which is where
// Config::visit_map collects them. The keys here must match the tables of the readers, because a
// reader ignores a key it does not know and the value would be lost without an error.
SerialRecord root(const Config& config) {
  const ProbeConfig& probe = config.probe;
  SerialRecord fields{{"id", text(boost::uuids::to_string(probe.id))},
                      {"access_key", text(probe.access_key)},
                      {"name", text(probe.name)},
                      {"max_scheduling_delay", seconds(probe.max_scheduling_delay)},
                      {"heartbeat_interval", seconds(probe.heartbeat_interval)}};
  if (probe.channel_capacity)
    fields.push_back({"channel_capacity", number(*probe.channel_capacity)});
  fields.push_back({"slim", boolean(probe.slim)});
  fields.push_back({"nats", nats(config.nats)});
  fields.push_back({"momo", record({{"dir", path(config.momo.dir)},
                                    {"timeout", seconds(config.momo.timeout)},
                                    {"channel_size", number(config.momo.channel_size)}})});
  fields.push_back(
      {"scheduler", record({{"channel_size", number(config.scheduler.channel_size)}})});
  fields.push_back({"logging", logging(config.logging)});
  fields.push_back({"job_data_publisher", publisher(config.job_data_publisher)});
  fields.push_back({"fastlane_publisher", publisher(config.fastlane_publisher)});
  fields.push_back({"observability", observability(config.observability)});
  return fields;
}

}  // namespace

// Rounds to the nearest second, halves upwards: 1'500'000'000 ns leaves a remainder of 500'000'000
// and gives 2, while 1'499'999'999 ns gives 1. Zero and negative durations return 0 before the
// cast to unsigned.
std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  const auto count = static_cast<std::uint64_t>(duration.count());
  const std::uint64_t whole = count / 1'000'000'000;
  return whole + (count % 1'000'000'000 >= 500'000'000 ? 1 : 0);
}

// Only InvalidPath is caught, so other exceptions, such as a failed allocation, pass through to
// the caller. The returned message does not tell which path was invalid.
std::expected<SerialRecord, std::string> serialize(const Config& config) {
  try {
    return root(config);
  } catch (const InvalidPath&) {
    return std::unexpected(std::string(kInvalidPath));
  }
}

}  // namespace tarnwick::config
