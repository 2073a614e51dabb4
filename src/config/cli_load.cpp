#include "config/cli_load.h"

#include <boost/uuid/uuid_io.hpp>

#include "config/byte_size.h"

namespace tarnwick::config {
namespace {

std::string level_text(qmk_logger::Level level) {
  return std::string(qmk_logger::level_name(level));
}

// The file, console and journald groups are optional as a whole, and so are the fields inside
// them. Both levels are tested, so a group with only a level set writes just that one key.
void set_logging(config::CliLayer& layer, const LoggingCli& logging) {
  if (logging.file) {
    const FileCli& file = *logging.file;
    if (file.level) layer.set_text({"logging", "file", "level"}, level_text(*file.level));
    if (file.directory) layer.set_path({"logging", "file", "directory"}, *file.directory);
    if (file.max_size) {
      layer.set_text({"logging", "file", "max_size"}, config::format_byte_size(*file.max_size));
    }
    if (file.max_files_kept) {
      layer.set_unsigned({"logging", "file", "max_files_kept"}, *file.max_files_kept);
    }
  }
  if (logging.console) {
    if (logging.console->level) {
      layer.set_text({"logging", "console", "level"}, level_text(*logging.console->level));
    }
    if (logging.console->without_time) {
      layer.set_bool({"logging", "console", "without_time"}, *logging.console->without_time);
    }
  }
  if (logging.global_filter) layer.set_text({"logging", "global_filter"}, *logging.global_filter);
  // The group being present is the test here, not the flag: otel-enabled given as false still
  // writes false.
  if (logging.otel) layer.set_bool({"logging", "otel", "enabled"}, logging.otel->enabled);
  if (logging.journald) {
    if (logging.journald->level) {
      layer.set_text({"logging", "journald", "level"}, level_text(*logging.journald->level));
    }
    if (logging.journald->field_prefix) {
      layer.set_text({"logging", "journald", "field_prefix"}, *logging.journald->field_prefix);
    }
  }
}

}  // namespace

config::CliLayer to_layer(const Cli& cli) {
  config::CliLayer layer;
  // These maps are made before any option is written, so they exist even when no option was given;
  // the setters below then add keys inside them.
  layer.ensure_map({"nats"});
  layer.ensure_map({"momo"});
  layer.ensure_map({"logging"});
  layer.ensure_map({"observability"});

  if (cli.id) layer.set_text({"id"}, boost::uuids::to_string(*cli.id));
  if (cli.access_key) layer.set_text({"access_key"}, *cli.access_key);
  if (cli.name) layer.set_text({"name"}, *cli.name);
  if (cli.max_scheduling_delay) {
    layer.set_unsigned({"max_scheduling_delay"}, *cli.max_scheduling_delay);
  }
  if (cli.heartbeat_interval) layer.set_unsigned({"heartbeat_interval"}, *cli.heartbeat_interval);
  // The test asks whether the option was given, not whether it is true. A given false is written
  // as well and can so override a true from a lower layer.
  if (cli.slim) layer.set_bool({"slim"}, *cli.slim);

  const NatsCli& nats = cli.nats;
  if (nats.url) layer.set_text({"nats", "url"}, nats.url->text());
  // Which credentials may be combined is not checked here; parse_command_line refuses bad
  // combinations earlier.
  const AuthenticationCli& auth = nats.authentication;
  if (auth.user) layer.set_text({"nats", "authentication", "user"}, *auth.user);
  if (auth.password) layer.set_text({"nats", "authentication", "password"}, *auth.password);
  if (auth.seed) layer.set_text({"nats", "authentication", "seed"}, *auth.seed);
  if (auth.path) layer.set_path({"nats", "authentication", "path"}, *auth.path);
  if (nats.request_timeout) layer.set_seconds({"nats", "request_timeout"}, *nats.request_timeout);
  if (nats.server_ca) layer.set_path({"nats", "server_ca"}, *nats.server_ca);
  if (nats.client_name) layer.set_text({"nats", "client_name"}, *nats.client_name);

  if (cli.momo.dir) layer.set_path({"momo", "dir"}, *cli.momo.dir);
  if (cli.momo.timeout) layer.set_unsigned({"momo", "timeout"}, *cli.momo.timeout);
  if (cli.momo.channel_size) layer.set_unsigned({"momo", "channel_size"}, *cli.momo.channel_size);

  set_logging(layer, cli.logging);

  const ObservabilityCli& observability = cli.observability;
  if (observability.enable_endpoint) {
    layer.set_bool({"observability", "enable_endpoint"}, *observability.enable_endpoint);
  }
  if (observability.endpoint.interface) {
    layer.set_interface({"observability", "endpoint", "interface"},
                        *observability.endpoint.interface);
  }
  if (observability.endpoint.port) {
    layer.set_unsigned({"observability", "endpoint", "port"}, *observability.endpoint.port);
  }
  if (observability.process_check_interval) {
    layer.set_seconds({"observability", "process_check_interval"},
                      *observability.process_check_interval);
  }
  return layer;
}

std::expected<config::Config, config::ConfigLoadError> load_config(const Cli& cli) {
  // The config file path travels beside the layer, because to_layer writes no key for it.
  return config::load(config::LoadRequest{cli.config, to_layer(cli)});
}

}  // namespace tarnwick::config
