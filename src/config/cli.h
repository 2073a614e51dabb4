#pragma once

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "config/nats_url.h"
#include "config/network_interface.h"
#include "qmk_logger/config.h"

// The parsed command line. Every field stays absent when its option is not given, so that the
// command-line layer hides nothing of the lower layers. Values are already checked by their
// parsers: a record that exists is valid as far as the command line can tell.
namespace tarnwick::config {

struct AuthenticationCli {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> seed;
  std::optional<std::filesystem::path> path;

  friend bool operator==(const AuthenticationCli&, const AuthenticationCli&) = default;
};

struct NatsCli {
  std::optional<config::NatsUrl> url;
  AuthenticationCli authentication;
  std::optional<std::chrono::seconds> request_timeout;
  std::optional<std::filesystem::path> server_ca;
  std::optional<std::string> client_name;

  friend bool operator==(const NatsCli&, const NatsCli&) = default;
};

struct MomoCli {
  std::optional<std::filesystem::path> dir;
  std::optional<std::uint64_t> timeout;  // seconds
  std::optional<std::uint64_t> channel_size;

  friend bool operator==(const MomoCli&, const MomoCli&) = default;
};

// The logging options. A record is present when at least one of its options is given; inside
// it only the given fields are set.
struct FileCli {
  std::optional<qmk_logger::Level> level;
  std::optional<std::filesystem::path> directory;
  std::optional<std::uint64_t> max_size;        // bytes
  std::optional<std::uint64_t> max_files_kept;  // never 0

  friend bool operator==(const FileCli&, const FileCli&) = default;
};

struct ConsoleCli {
  std::optional<qmk_logger::Level> level;
  std::optional<bool> without_time;

  friend bool operator==(const ConsoleCli&, const ConsoleCli&) = default;
};

struct OtelCli {
  bool enabled = false;

  friend bool operator==(const OtelCli&, const OtelCli&) = default;
};

struct JournaldCli {
  std::optional<qmk_logger::Level> level;
  std::optional<std::string> field_prefix;

  friend bool operator==(const JournaldCli&, const JournaldCli&) = default;
};

struct LoggingCli {
  std::optional<FileCli> file;
  std::optional<ConsoleCli> console;
  std::optional<std::string> global_filter;  // the text as given, already checked
  std::optional<OtelCli> otel;
  std::optional<JournaldCli> journald;

  friend bool operator==(const LoggingCli&, const LoggingCli&) = default;
};

struct EndpointCli {
  std::optional<config::NetworkInterface> interface;
  std::optional<std::uint16_t> port;

  friend bool operator==(const EndpointCli&, const EndpointCli&) = default;
};

struct ObservabilityCli {
  std::optional<bool> enable_endpoint;
  std::optional<std::chrono::seconds> process_check_interval;
  EndpointCli endpoint;

  friend bool operator==(const ObservabilityCli&, const ObservabilityCli&) = default;
};

enum class ConfigFormat { Dotenv, Yaml };

enum class KeyPairType { Server, Cluster, Operator, Account, User, Module, Service, Curve };

struct ExampleConfig {
  ConfigFormat format = ConfigFormat::Yaml;
  friend bool operator==(const ExampleConfig&, const ExampleConfig&) = default;
};
struct PrintConfig {
  ConfigFormat format = ConfigFormat::Yaml;
  friend bool operator==(const PrintConfig&, const PrintConfig&) = default;
};
struct ServiceRun {
  friend bool operator==(const ServiceRun&, const ServiceRun&) = default;
};
struct GenerateNkey {
  KeyPairType keypair_type = KeyPairType::User;
  friend bool operator==(const GenerateNkey&, const GenerateNkey&) = default;
};
struct GenerateGuid {
  friend bool operator==(const GenerateGuid&, const GenerateGuid&) = default;
};

using Subcommand = std::variant<std::monostate, ExampleConfig, PrintConfig, ServiceRun,
                                GenerateNkey, GenerateGuid>;

// The root record. The loader takes it without its subcommand (see take_subcommand).
struct Cli {
  std::optional<boost::uuids::uuid> id;
  std::optional<std::string> access_key;
  std::optional<std::string> name;
  std::optional<std::filesystem::path> config;
  std::optional<std::uint64_t> max_scheduling_delay;  // seconds
  std::optional<std::uint64_t> heartbeat_interval;    // seconds
  NatsCli nats;
  MomoCli momo;
  LoggingCli logging;
  ObservabilityCli observability;
  std::optional<bool> slim;
  Subcommand subcommand;

  friend bool operator==(const Cli&, const Cli&) = default;
};

// Moves the subcommand out, leaving none behind.
inline Subcommand take_subcommand(Cli& cli) {
  Subcommand taken = std::move(cli.subcommand);
  cli.subcommand = std::monostate{};
  return taken;
}

}  // namespace tarnwick::config
