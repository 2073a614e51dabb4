#pragma once

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/authentication.h"
#include "config/nats_url.h"
#include "config/network_interface.h"
#include "config/node.h"
#include "config/read_error.h"
#include "qmk_logger/config.h"

// The one configuration record of the process and its sections. Each record lists its fields in
// the order in which every written form and the debug form show them. Durations are whole
// seconds; readers saturate at the largest representable value rather than overflow.
namespace tarnwick::config {

using Seconds = std::chrono::seconds;

// The probe settings; their keys stand directly at the root of the configuration tree.
struct ProbeConfig {
  boost::uuids::uuid id{};  // nil by default; refused only when the probe starts
  std::string access_key;   // a secret
  std::string name = "tarnwick-node";
  Seconds max_scheduling_delay{300};
  Seconds heartbeat_interval{30};
  std::optional<std::uint64_t> channel_capacity;
  bool slim = false;  // single-threaded runtime; not part of the debug form

  friend bool operator==(const ProbeConfig&, const ProbeConfig&) = default;
};

// Section "nats".
struct NatsConfig {
  NatsUrl url = default_nats_url();
  Authentication authentication = UserPassword{};
  Seconds request_timeout{15};
  std::optional<std::filesystem::path> server_ca;
  std::string client_name = "tarnwick";

  friend bool operator==(const NatsConfig&, const NatsConfig&) = default;
};

inline constexpr std::string_view kDefaultClientName = "tarnwick";

// Section "momo".
struct MomoConfig {
  std::filesystem::path dir = "MonitoringModules/";
  Seconds timeout{1200};
  std::uint64_t channel_size = 1024;  // never 0

  friend bool operator==(const MomoConfig&, const MomoConfig&) = default;
};

// Section "scheduler".
struct SchedulerConfig {
  std::uint64_t channel_size = 1024;  // never 0

  friend bool operator==(const SchedulerConfig&, const SchedulerConfig&) = default;
};

// Sections "job_data_publisher" and "fastlane_publisher".
struct PublisherConfig {
  std::uint64_t channel_size = 1000000;            // never 0
  std::uint64_t maximum_messages_per_pack = 1000;  // never 0 after loading
  Seconds retry_publication_delay{5};

  friend bool operator==(const PublisherConfig&, const PublisherConfig&) = default;
};

PublisherConfig default_job_data_publisher();  // 1000000, 1000, 5 s
PublisherConfig default_fastlane_publisher();  // 10000, 1000, 5 s

// The endpoint's listen address.
struct Endpoint {
  NetworkInterface interface;
  std::uint16_t port = 23562;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Section "observability".
struct ObservabilityConfig {
  bool enable_endpoint = true;
  Endpoint endpoint;
  Seconds process_check_interval{10};

  friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
};

// The program's logging defaults: console at info without time, no filter, no file, no
// OpenTelemetry, the journal off with the prefix "TARNWICK".
qmk_logger::Config default_logging();

struct Config {
  ProbeConfig probe;
  NatsConfig nats;
  MomoConfig momo;
  SchedulerConfig scheduler;
  qmk_logger::Config logging = default_logging();
  PublisherConfig job_data_publisher = default_job_data_publisher();
  PublisherConfig fastlane_publisher = default_fastlane_publisher();
  ObservabilityConfig observability;

  // The default configuration; also the defaults layer of the loader.
  static Config defaults() { return Config{}; }

  // The root reader of the joined tree (readers.cpp): each section key is read at once by its
  // section reader, every other entry is kept for the probe fields, which are read after the
  // last entry; missing sections keep the default configuration's.
  static std::expected<Config, ReadError> visit_map(const Node& root);

  // "Config { probe: Config { ... }, nats: ..., observability: ... }". Shows the access key,
  // the NATS user name and password and the NKey seed only as "<redacted>", leaves out slim.
  std::string debug() const;
};

bool operator==(const Config& a, const Config& b);

// Debug forms of the single records, as they appear inside Config::debug().
std::string debug(const ProbeConfig& probe);
std::string debug(const NatsConfig& nats);
std::string debug(const MomoConfig& momo);
std::string debug(const SchedulerConfig& scheduler);
std::string debug(const PublisherConfig& publisher);
std::string debug(const Endpoint& endpoint);
std::string debug(const ObservabilityConfig& observability);
std::string debug(const qmk_logger::Config& logging);

}  // namespace tarnwick::config
