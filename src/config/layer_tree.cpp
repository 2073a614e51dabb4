#include "config/layer_tree.h"

#include <boost/uuid/uuid_io.hpp>

#include "config/byte_size.h"
#include "config/env_layer.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {

namespace {

struct Writer {
  // A reference, so the source must outlive the writer; layer_tree keeps both within one call.
  const Source& source;
  // Set once and never cleared, so one bad path anywhere fails the whole conversion.
  bool bad_path = false;

  Node text(std::string value) const { return Node::string(std::move(value), source); }
  Node unsigned_number(std::uint64_t value) const {
    return Node::number(Number::u64(value), source);
  }
  Node seconds(Seconds value) const {
    return unsigned_number(static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0)));
  }
  Node boolean(bool value) const { return Node::boolean(value, source); }
  Node path(const std::filesystem::path& value) {
    if (!qmk_logger::is_utf8(value.native())) bad_path = true;
    return text(value.native());
  }
  Node map(std::initializer_list<std::pair<const std::string, Node>> entries) const {
    return Node::dict(Dict(entries), source);
  }

  // Writes the keys of exactly one form, chosen by the variant's current alternative. The loader
  // depends on these forms not being mixed, as it reads credentials from a single layer.
  Node authentication(const Authentication& auth) {
    if (const auto* up = std::get_if<UserPassword>(&auth)) {
      return map({{"user", text(up->user)}, {"password", text(up->password)}});
    }
    if (const auto* nkey = std::get_if<NKey>(&auth)) return map({{"seed", text(nkey->seed)}});
    return map({{"path", path(std::get<CredentialsFile>(auth).path)}});
  }

  Node interface(const NetworkInterface& interface) const {
    switch (interface.kind) {
      case NetworkInterface::Kind::Localhost:
        return text("localhost");
      case NetworkInterface::Kind::AllInterfaces:
        return text("allinterfaces");
      case NetworkInterface::Kind::Custom:
        return map({{"custom", text(interface.address_text())}});
    }
    // Covers a kind outside the enumerators, so the function always returns a node.
    return text("localhost");
  }

  Node publisher(const PublisherConfig& p) const {
    return map({{"channel_size", unsigned_number(p.channel_size)},
                {"maximum_messages_per_pack", unsigned_number(p.maximum_messages_per_pack)},
                {"retry_publication_delay", seconds(p.retry_publication_delay)}});
  }

  // Console, otel and journald are always written, while the filter and the file map appear only
  // when set. Leaving a key out, rather than writing an empty value, lets a reader tell absent
  // from set.
  Node logging(const qmk_logger::Config& logging) {
    Dict entries;
    entries.emplace(
        "console", map({{"level", text(std::string(qmk_logger::level_name(logging.console.level)))},
                        {"without_time", boolean(logging.console.without_time)}}));
    if (logging.global_filter) entries.emplace("global_filter", text(*logging.global_filter));
    if (logging.file) {
      const auto& file = *logging.file;
      entries.emplace("file", map({{"level", text(std::string(qmk_logger::level_name(file.level)))},
                                   {"directory", path(file.directory)},
                                   {"max_size", text(format_byte_size(file.max_size))},
                                   {"max_files_kept", unsigned_number(file.max_files_kept)}}));
    }
    entries.emplace("otel", map({{"enabled", boolean(logging.otel.enabled)}}));
    Dict journald;
    journald.emplace("level", text(std::string(qmk_logger::level_name(logging.journald.level))));
    // Decided separately from the level, so a journal without a prefix still keeps its level
    // entry.
    if (logging.journald.field_prefix) {
      journald.emplace("field_prefix", text(*logging.journald.field_prefix));
    }
    entries.emplace("journald", Node::dict(std::move(journald), source));
    return Node::dict(std::move(entries), source);
  }
};

}  // namespace

std::expected<Node, std::string> layer_tree(const Config& config, const Source& source) {
  Writer w{source};
  Dict root;
  // The UUID is written in its usual 36-character text form.
  root.emplace("id", w.text(boost::uuids::to_string(config.probe.id)));
  // Written in plain form, since a reader must get the real key back. The same holds for the NATS
  // credentials, so this tree is not a substitute for Config::debug() when printing.
  root.emplace("access_key", w.text(config.probe.access_key));
  root.emplace("name", w.text(config.probe.name));
  root.emplace("max_scheduling_delay", w.seconds(config.probe.max_scheduling_delay));
  root.emplace("heartbeat_interval", w.seconds(config.probe.heartbeat_interval));
  // Tests for presence, not for zero: a capacity of 0 would be written as 0.
  if (config.probe.channel_capacity) {
    root.emplace("channel_capacity", w.unsigned_number(*config.probe.channel_capacity));
  }
  root.emplace("slim", w.boolean(config.probe.slim));

  Dict nats;
  nats.emplace("url", w.text(config.nats.url.text()));
  // May set bad_path when the credentials are a file, as may the CA path, the module directory and
  // the log directory further on.
  nats.emplace("authentication", w.authentication(config.nats.authentication));
  nats.emplace("request_timeout", w.seconds(config.nats.request_timeout));
  if (config.nats.server_ca) nats.emplace("server_ca", w.path(*config.nats.server_ca));
  nats.emplace("client_name", w.text(config.nats.client_name));
  root.emplace("nats", Node::dict(std::move(nats), source));

  root.emplace("momo", w.map({{"dir", w.path(config.momo.dir)},
                              {"timeout", w.seconds(config.momo.timeout)},
                              {"channel_size", w.unsigned_number(config.momo.channel_size)}}));
  root.emplace("scheduler",
               w.map({{"channel_size", w.unsigned_number(config.scheduler.channel_size)}}));
  root.emplace("logging", w.logging(config.logging));
  // Both publisher sections share one writer, so a field added there appears under both keys.
  root.emplace("job_data_publisher", w.publisher(config.job_data_publisher));
  root.emplace("fastlane_publisher", w.publisher(config.fastlane_publisher));
  const auto& obs = config.observability;
  root.emplace("observability",
               w.map({{"enable_endpoint", w.boolean(obs.enable_endpoint)},
                      {"endpoint", w.map({{"interface", w.interface(obs.endpoint.interface)},
                                          {"port", w.unsigned_number(obs.endpoint.port)}})},
                      {"process_check_interval", w.seconds(obs.process_check_interval)}}));
  // Has to follow the last path written, because an earlier test would miss paths that come later.
  if (w.bad_path) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return Node::dict(std::move(root), source);
}

}  // namespace tarnwick::config
