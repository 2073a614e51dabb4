/*
 * Turns a tree of configuration nodes into a Config. A record reader keeps a static table tying
 * keys to members and value readers, and hands it with starting values to read_record.
 * Config::visit_map walks the root itself: section keys go to those readers, and the remaining
 * keys are collected for visit_probe_fields, because the probe's fields stand directly at the
 * root. The first error met ends the reading and is returned with its key path and source.
 */
#include "config/readers.h"

#include <array>

#include "config/record_reader.h"

namespace tarnwick::config {

ReadResult<NatsConfig> visit_nats(const Node& node) {
  // Built on the first call and then shared. The order matters as well as the keys, since an array
  // is read by position: element 0 is the URL and element 1 the authentication. Only the latter is
  // required, so an array of one element fails at index 1 with "invalid length 1, expected struct
  // Config with 5 elements", and a map without the key fails as a missing field.
  static const std::vector<FieldSpec<NatsConfig>> kFields = {
      field("url", &NatsConfig::url, read_url),
      field("authentication", &NatsConfig::authentication, read_authentication, true),
      field("request_timeout", &NatsConfig::request_timeout, read_seconds),
      field("server_ca", &NatsConfig::server_ca, read_server_ca),
      field("client_name", &NatsConfig::client_name, read_string),
  };
  return read_record(node, "Config", NatsConfig{}, kFields);
}

// No field is required here, so an empty map or array yields MomoConfig{} unchanged.
ReadResult<MomoConfig> visit_momo(const Node& node) {
  static const std::vector<FieldSpec<MomoConfig>> kFields = {
      field("dir", &MomoConfig::dir, read_path),
      field("timeout", &MomoConfig::timeout, read_seconds),
      field("channel_size", &MomoConfig::channel_size, read_nonzero_count),
  };
  return read_record(node, "Config", MomoConfig{}, kFields);
}

ReadResult<SchedulerConfig> visit_scheduler(const Node& node) {
  static const std::vector<FieldSpec<SchedulerConfig>> kFields = {
      field("channel_size", &SchedulerConfig::channel_size, read_nonzero_count),
  };
  return read_record(node, "Config", SchedulerConfig{}, kFields);
}

ReadResult<qmk_logger::ConsoleConfig> visit_console(const Node& node) {
  using C = qmk_logger::ConsoleConfig;
  static const std::vector<FieldSpec<C>> kFields = {
      field("level", &C::level, read_level),
      field("without_time", &C::without_time, read_bool),
  };
  // Assigned explicitly, so that the values for absent keys do not depend on the member
  // initialisers of the logger's own type.
  C initial;
  initial.level = qmk_logger::Level::Off;
  initial.without_time = false;
  return read_record(node, "Config", initial, kFields);
}

ReadResult<qmk_logger::FileConfig> visit_file(const Node& node) {
  using C = qmk_logger::FileConfig;
  static const std::vector<FieldSpec<C>> kFields = {
      field("level", &C::level, read_level),
      field("directory", &C::directory, read_path, true),
      field("max_size", &C::max_size, read_byte_size),
      field("max_files_kept", &C::max_files_kept, read_nonzero_size),
  };
  // The cleared directory never reaches a caller: the field is required, so a record without it
  // ends in an error. The other three values stand in for keys that are absent.
  C initial;
  initial.level = qmk_logger::Level::Info;
  initial.directory.clear();
  initial.max_size = 10000000;
  initial.max_files_kept = 5;
  return read_record(node, "Config", initial, kFields);
}

ReadResult<qmk_logger::OtelConfig> visit_otel(const Node& node) {
  using C = qmk_logger::OtelConfig;
  // A section that is present must state `enabled`. Leaving out the whole section is accepted, as
  // visit_logging starts with it switched off.
  static const std::vector<FieldSpec<C>> kFields = {
      field("enabled", &C::enabled, read_bool, true),
  };
  C initial;
  initial.enabled = false;
  return read_record(node, "Config", initial, kFields);
}

ReadResult<qmk_logger::JournaldConfig> visit_journald(const Node& node) {
  using C = qmk_logger::JournaldConfig;
  // For field_prefix an absent key and an empty node differ: the first keeps "QMK" from the
  // starting record, the second clears the optional.
  static const std::vector<FieldSpec<C>> kFields = {
      field("level", &C::level, read_level),
      optional_field("field_prefix", &C::field_prefix, read_string),
  };
  C initial;
  initial.level = qmk_logger::Level::Off;
  initial.field_prefix = "QMK";
  return read_record(node, "Config", initial, kFields);
}

ReadResult<qmk_logger::Config> visit_logging(const Node& node) {
  using C = qmk_logger::Config;
  // An empty `file` node means no file logging, while a map or array there goes to visit_file and
  // must then supply a directory.
  static const std::vector<FieldSpec<C>> kFields = {
      field("console", &C::console, visit_console),
      field("global_filter", &C::global_filter, read_global_filter),
      optional_field("file", &C::file, visit_file),
      field("otel", &C::otel, visit_otel),
      field("journald", &C::journald, visit_journald),
  };
  C initial;
  // visit_console and visit_journald run only when their key is present, so their starting values
  // are repeated here for absent sections. Change both places together, or leaving out a section
  // will differ from writing an empty one.
  initial.console.level = qmk_logger::Level::Off;
  initial.console.without_time = false;
  initial.global_filter.reset();
  initial.file.reset();
  initial.otel.enabled = false;
  initial.journald.level = qmk_logger::Level::Off;
  initial.journald.field_prefix = "QMK";
  return read_record(node, "Config", initial, kFields);
}

ReadResult<PublisherConfig> visit_publisher(const Node& node) {
  static const std::vector<FieldSpec<PublisherConfig>> kFields = {
      field("channel_size", &PublisherConfig::channel_size, read_nonzero_count, true),
      field("maximum_messages_per_pack", &PublisherConfig::maximum_messages_per_pack, read_count),
      field("retry_publication_delay", &PublisherConfig::retry_publication_delay, read_seconds),
  };
  // The 0 is only a placeholder, because channel_size is required. A section with channel_size
  // alone gets 1000 messages and 5 seconds from here, not from the publisher already held in the
  // Config, since read_section replaces the whole record.
  return read_record(node, "Config", PublisherConfig{0, 1000, Seconds{5}}, kFields);
}

ReadResult<Endpoint> visit_endpoint(const Node& node) {
  static const std::vector<FieldSpec<Endpoint>> kFields = {
      field("interface", &Endpoint::interface, read_interface),
      field("port", &Endpoint::port, read_port),
  };
  return read_record(node, "Endpoint", Endpoint{}, kFields);
}

ReadResult<ObservabilityConfig> visit_observability(const Node& node) {
  static const std::vector<FieldSpec<ObservabilityConfig>> kFields = {
      field("enable_endpoint", &ObservabilityConfig::enable_endpoint, read_bool),
      field("endpoint", &ObservabilityConfig::endpoint, visit_endpoint),
      field("process_check_interval", &ObservabilityConfig::process_check_interval, read_seconds),
  };
  return read_record(node, "Config", ObservabilityConfig{}, kFields);
}

ReadResult<ProbeConfig> visit_probe_fields(
    const std::vector<std::pair<std::string, const Node*>>& entries) {
  // Entries are matched by key alone and `required` is not consulted, so a field that does not
  // occur keeps the value of the starting record.
  static const std::vector<FieldSpec<ProbeConfig>> kFields = {
      field("id", &ProbeConfig::id, read_probe_id),
      field("access_key", &ProbeConfig::access_key, read_string),
      field("name", &ProbeConfig::name, read_string),
      field("max_scheduling_delay", &ProbeConfig::max_scheduling_delay, read_seconds),
      field("heartbeat_interval", &ProbeConfig::heartbeat_interval, read_seconds),
      optional_field("channel_capacity", &ProbeConfig::channel_capacity, read_count),
      field("slim", &ProbeConfig::slim, read_bool),
  };
  // The reader's own defaults; in a load the defaults layer always supplies the name.
  ProbeConfig probe;
  probe.name.clear();
  // One flag per table entry, set after a successful read, so a second entry with the same key is
  // reported instead of overwriting the first value. A key that matches no table entry falls
  // through the inner loop and is ignored.
  std::vector<bool> set(kFields.size(), false);
  for (const auto& [key, node] : entries) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].key != key) continue;
      // Each error names its field and the source of the failing node.
      if (set[i]) return std::unexpected(ReadError::duplicate_field(key));
      // The source is taken from the entry's own node here, as the root's may differ from it. A
      // duplicate leaves this function without a source and gets the root's in visit_map.
      if (auto error = kFields[i].read(*node, probe)) {
        error->prefix(key);
        error->set_source_if_none(node->source());
        return std::unexpected(std::move(*error));
      }
      set[i] = true;
      break;
    }
  }
  return probe;
}

namespace {

// The order is tied to the key table in root_field_id, whose index is cast to this type: "logging"
// at index 3 becomes Logging. A new section needs its place in both, a larger `seen` array in
// visit_map and a case in its switch; Other stays last.
enum class Section { Nats, Momo, Scheduler, Logging, JobData, Fastlane, Observability, Other };

Section root_field_id(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "nats",         "momo", "scheduler", "logging", "job_data_publisher", "fastlane_publisher",
      "observability"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Section>(i);
  }
  return Section::Other;
}

// Assigns `out` only after the reader succeeded, and then as a whole: fields missing from the
// section come from the reader's starting record, not from what `out` held.
template <typename T, typename Reader>
std::optional<ReadError> read_section(const std::string& key, const Node& node, T& out,
                                      Reader reader) {
  auto value = reader(node);
  if (!value) {
    ReadError error = std::move(value).error();
    error.prefix(key);
    return error;
  }
  out = std::move(*value);
  return std::nullopt;
}

}  // namespace

ReadResult<Config> visit_config(const Node& root) { return Config::visit_map(root); }

std::expected<Config, ReadError> Config::visit_map(const Node& root) {
  // Unlike the other records, the root is not accepted as an array, since its sections and probe
  // fields are told apart by key.
  if (!root.is_dict()) return std::unexpected(ReadError::wrong_kind(root, "struct Config"));
  Config config;  // every section not met keeps the default configuration's
  std::array<bool, 7> seen{};
  // Holds pointers to the nodes instead of copies, so the nodes that entries() yields must stay
  // alive until visit_probe_fields has run.
  std::vector<std::pair<std::string, const Node*>> others;
  for (const auto& [key, node] : root.entries()) {
    Section section = root_field_id(key);
    if (section == Section::Other) {
      others.emplace_back(key, &node);
      continue;
    }
    auto index = static_cast<std::size_t>(section);
    // Without this check a repeated section would silently replace the first one. It also keeps
    // the index within the seven slots, as Other has already been sent away above.
    if (seen[index]) {
      return std::unexpected(ReadError::duplicate_field(key).sourced(root.source()));
    }
    seen[index] = true;
    std::optional<ReadError> error;
    switch (section) {
      case Section::Nats:
        error = read_section(key, node, config.nats, visit_nats);
        break;
      case Section::Momo:
        error = read_section(key, node, config.momo, visit_momo);
        break;
      case Section::Scheduler:
        error = read_section(key, node, config.scheduler, visit_scheduler);
        break;
      case Section::Logging:
        error = read_section(key, node, config.logging, visit_logging);
        break;
      case Section::JobData:
        error = read_section(key, node, config.job_data_publisher, visit_publisher);
        break;
      case Section::Fastlane:
        error = read_section(key, node, config.fastlane_publisher, visit_publisher);
        break;
      case Section::Observability:
        error = read_section(key, node, config.observability, visit_observability);
        break;
      // Cannot be reached after the `continue` above; it completes the switch over the
      // enumeration.
      case Section::Other:
        break;
    }
    if (error) {
      error->set_source_if_none(root.source());
      return std::unexpected(std::move(*error));
    }
  }
  // Runs after the loop, so a failing section is reported before a failing probe field, even when
  // the probe field's key comes earlier in the map.
  auto probe = visit_probe_fields(others);
  if (!probe) {
    ReadError error = std::move(probe).error();
    error.set_source_if_none(root.source());
    return std::unexpected(std::move(error));
  }
  config.probe = std::move(*probe);
  return config;
}

}  // namespace tarnwick::config
