#include "config/readers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarnwick::config {

namespace {

using tarnwick::config::ReadErrorKind;
using testing::yaml_root;
using testing::yaml_value;
namespace tc = tarnwick::config;
using qmk_logger::Level;

std::string path_of(const tc::ReadError& e) {
  std::string out;
  for (const auto& key : e.path) out += (out.empty() ? "" : ".") + key;
  return out;
}

// One refusal: the kind, the key path and, when given, the reason text.
struct Refusal {
  const char* yaml;
  ReadErrorKind kind;
  const char* path;
  const char* reason = nullptr;
};

template <typename Reader>
void check_refusals(Reader reader, std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto result = reader(yaml_value(c.yaml));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
    EXPECT_EQ(path_of(result.error()), c.path);
    if (c.reason) {
      EXPECT_EQ(result.error().reason(), c.reason);
    }
    ASSERT_TRUE(result.error().source.has_value());
    EXPECT_EQ(result.error().source->kind, tc::SourceKind::File);
  }
}

TEST(NatsReader, Fields) {
  auto nats = tc::visit_nats(
      yaml_value("{url: 'h:4222', authentication: {seed: S}, request_timeout: 0, server_ca: '', "
                 "client_name: probe-7, bogus: [1, {x: y}]}"));
  ASSERT_TRUE(nats.has_value()) << nats.error().display();
  EXPECT_EQ(nats->url.text(), "tls://h:4222");
  EXPECT_EQ(nats->authentication, tc::Authentication(tc::NKey{"S"}));
  EXPECT_EQ(nats->request_timeout, std::chrono::seconds(0));
  EXPECT_FALSE(nats->server_ca.has_value());
  EXPECT_EQ(nats->client_name, "probe-7");

  auto defaults = tc::visit_nats(yaml_value("{authentication: {user: u, password: p}}"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->url.text(), "tls://localhost:23561");
  EXPECT_EQ(defaults->request_timeout, std::chrono::seconds(15));
  EXPECT_EQ(defaults->client_name, "tarnwick");

  auto array = tc::visit_nats(yaml_value("[nats://h, {path: /c}, 7]"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->url.text(), "nats://h");
  EXPECT_EQ(array->request_timeout, std::chrono::seconds(7));
}

TEST(NatsReader, Refusals) {
  check_refusals(
      tc::visit_nats,
      {
          {"{}", ReadErrorKind::MissingField, "", "missing field `authentication`"},
          {"{url: nats://h, request_timeout: 1, client_name: c}", ReadErrorKind::MissingField, ""},
          {"[nats://h]", ReadErrorKind::WrongLength, "",
           "invalid length 1, expected struct Config with 5 elements"},
          {"[]", ReadErrorKind::WrongLength, "",
           "invalid length 1, expected struct Config with 5 elements"},
          {"5", ReadErrorKind::WrongKind, "",
           "invalid type: found unsigned integer `5`, expected struct Config"},
          {"null", ReadErrorKind::WrongKind, ""},
          {"{url: 'TLS://h', authentication: {seed: s}}", ReadErrorKind::Custom, "url",
           "The given schema is not supported, only 'nats' and 'tls' are supported"},
          {"{url: 'tls://h:99999', authentication: {seed: s}}", ReadErrorKind::Custom, "url",
           "The given URL is not valid"},
          {"{authentication: {user: u}}", ReadErrorKind::Custom, "authentication",
           "data did not match any variant of untagged enum Authentication"},
          {"{authentication: {seed: s}, request_timeout: -1}", ReadErrorKind::WrongValue,
           "request_timeout"},
          {"{authentication: {seed: s}, request_timeout: 1.5}", ReadErrorKind::WrongKind,
           "request_timeout"},
          // Of two bad entries the one whose key sorts first is reported.
          {"{url: 'x://h', client_name: 5, authentication: {seed: s}}", ReadErrorKind::WrongKind,
           "client_name"},
          {"[nats://h, {seed: s}, 1, '', 5]", ReadErrorKind::WrongKind, "4"},
      });
}

TEST(MomoAndSchedulerReaders, FieldsAndDefaults) {
  auto momo = tc::visit_momo(yaml_value("{timeout: 5, Timeout: 9}"));
  ASSERT_TRUE(momo.has_value());
  EXPECT_EQ(momo->dir, "MonitoringModules/");
  EXPECT_EQ(momo->timeout, std::chrono::seconds(5));
  EXPECT_EQ(momo->channel_size, 1024u);
  auto array = tc::visit_momo(yaml_value("['', 0, 3, extra]"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->dir, "");
  EXPECT_EQ(array->timeout, std::chrono::seconds(0));
  EXPECT_EQ(array->channel_size, 3u);
  EXPECT_EQ(tc::visit_momo(yaml_value("{Timeout: 5}"))->timeout, std::chrono::seconds(1200));

  EXPECT_EQ(tc::visit_scheduler(yaml_value("[8]"))->channel_size, 8u);
  EXPECT_EQ(tc::visit_scheduler(yaml_value("[]"))->channel_size, 1024u);
  EXPECT_EQ(tc::visit_scheduler(yaml_value("{}"))->channel_size, 1024u);
  EXPECT_EQ(tc::visit_scheduler(yaml_value("{Channel_Size: 3}"))->channel_size, 1024u);
  EXPECT_EQ(
      tc::visit_scheduler(yaml_value("{channel_size: 8, x: {deep: [1, {y: null}]}}"))->channel_size,
      8u);
}

TEST(MomoAndSchedulerReaders, Refusals) {
  check_refusals(
      tc::visit_momo,
      {
          {"null", ReadErrorKind::WrongKind, "",
           "invalid type: found none, expected struct Config"},
          {"{channel_size: 0}", ReadErrorKind::WrongValue, "channel_size"},
          {"{channel_size: -1}", ReadErrorKind::WrongValue, "channel_size"},
          {"{channel_size: '8'}", ReadErrorKind::WrongKind, "channel_size"},
          {"{channel_size: 1.0}", ReadErrorKind::WrongKind, "channel_size",
           "invalid type: found floating point `1.0`, expected a non-zero unsigned 64-bit integer"},
          {"{channel_size: 2e3}", ReadErrorKind::WrongKind, "channel_size",
           "invalid type: found floating point `2000.0`, expected a non-zero unsigned 64-bit "
           "integer"},
          // A line break in a value stays escaped, so the error remains one line.
          {"{channel_size: \"8\\n9\"}", ReadErrorKind::WrongKind, "channel_size",
           "invalid type: found string \"8\\n9\", expected a non-zero unsigned 64-bit integer"},
          {"{timeout: -1}", ReadErrorKind::WrongValue, "timeout"},
          {"{dir: 5}", ReadErrorKind::WrongKind, "dir"},
          // channel_size sorts before dir and timeout
          {"{timeout: x, dir: 5, channel_size: 0}", ReadErrorKind::WrongValue, "channel_size"},
          {"[x, -1]", ReadErrorKind::WrongValue, "1"},
      });
  check_refusals(tc::visit_scheduler,
                 {
                     {"5", ReadErrorKind::WrongKind, ""},
                     {"{channel_size: 0}", ReadErrorKind::WrongValue, "channel_size"},
                     {"[0]", ReadErrorKind::WrongValue, "0"},
                 });
}

TEST(LoggingReader, DefaultsOfTheReadersThemselves) {
  for (const char* yaml : {"{}", "[]"}) {
    SCOPED_TRACE(yaml);
    auto logging = tc::visit_logging(yaml_value(yaml));
    ASSERT_TRUE(logging.has_value());
    EXPECT_EQ(logging->console.level, Level::Off);
    EXPECT_FALSE(logging->console.without_time);
    EXPECT_FALSE(logging->global_filter.has_value());
    EXPECT_FALSE(logging->file.has_value());
    EXPECT_FALSE(logging->otel.enabled);
    EXPECT_EQ(logging->journald.level, Level::Off);
    EXPECT_EQ(logging->journald.field_prefix, std::optional<std::string>("QMK"));
  }
}

TEST(LoggingReader, Fields) {
  auto logging = tc::visit_logging(yaml_value("[{level: debug}, 'info,probe=trace']"));
  ASSERT_TRUE(logging.has_value());
  EXPECT_EQ(logging->console.level, Level::Debug);
  EXPECT_EQ(logging->global_filter, std::optional<std::string>("info,probe=trace"));
  EXPECT_FALSE(logging->file.has_value());

  auto file = tc::visit_logging(yaml_value("{file: {directory: /var/log/t}, global_filter: null}"));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->file.has_value());
  EXPECT_EQ(file->file->level, Level::Info);
  EXPECT_EQ(file->file->directory, "/var/log/t");
  EXPECT_EQ(file->file->max_size, 10000000u);
  EXPECT_EQ(file->file->max_files_kept, 5u);
  EXPECT_FALSE(file->global_filter.has_value());

  EXPECT_FALSE(tc::visit_logging(yaml_value("{file: null}"))->file.has_value());
  auto sized = tc::visit_file(
      yaml_value("{level: INFO, directory: d, max_size: '50.84 MB', max_files_kept: 1}"));
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->level, Level::Info);
  EXPECT_EQ(sized->max_size, 50840000u);
  EXPECT_EQ(sized->max_files_kept, 1u);
  EXPECT_EQ(tc::visit_file(yaml_value("{directory: d, max_size: 10000000}"))->max_size, 10000000u);

  EXPECT_EQ(tc::visit_journald(yaml_value("{level: info}"))->field_prefix,
            std::optional<std::string>("QMK"));
  EXPECT_FALSE(tc::visit_journald(yaml_value("{field_prefix: null}"))->field_prefix.has_value());
  EXPECT_EQ(tc::visit_journald(yaml_value("{field_prefix: ''}"))->field_prefix,
            std::optional<std::string>(""));
  EXPECT_EQ(tc::visit_console(yaml_value("{Level: debug}"))->level, Level::Off);
  EXPECT_FALSE(tc::visit_logging(yaml_value("{console: {}}"))->otel.enabled);
  EXPECT_TRUE(tc::visit_otel(yaml_value("[true]"))->enabled);
}

TEST(LoggingReader, Refusals) {
  check_refusals(
      tc::visit_logging,
      {
          {"{console: null}", ReadErrorKind::WrongKind, "console",
           "invalid type: found none, expected struct Config"},
          {"{otel: null}", ReadErrorKind::WrongKind, "otel"},
          {"{journald: null}", ReadErrorKind::WrongKind, "journald"},
          {"{file: {}}", ReadErrorKind::MissingField, "file", "missing field `directory`"},
          {"{file: [debug]}", ReadErrorKind::WrongLength, "file",
           "invalid length 1, expected struct Config with 4 elements"},
          {"{file: []}", ReadErrorKind::WrongLength, "file",
           "invalid length 1, expected struct Config with 4 elements"},
          {"{otel: {}}", ReadErrorKind::MissingField, "otel", "missing field `enabled`"},
          {"{otel: []}", ReadErrorKind::WrongLength, "otel",
           "invalid length 0, expected struct Config with 1 element"},
          {"{console: {level: 3}}", ReadErrorKind::WrongKind, "console.level",
           "invalid type: found unsigned integer `3`, expected a string"},
          {"{file: {level: loud, directory: d}}", ReadErrorKind::Custom, "file.level"},
          {"{file: {directory: d, max_size: -1}}", ReadErrorKind::WrongKind, "file.max_size"},
          {"{file: {directory: d, max_size: 1.5}}", ReadErrorKind::WrongKind, "file.max_size"},
          {"{file: {directory: d, max_size: 10x}}", ReadErrorKind::Custom, "file.max_size"},
          {"{file: {directory: d, max_files_kept: 0}}", ReadErrorKind::WrongValue,
           "file.max_files_kept"},
          {"{global_filter: 'probe=loud'}", ReadErrorKind::Custom, "global_filter"},
          // console, file, global_filter, journald, otel: the first in key order is reported
          {"{otel: 1, journald: 1, file: 1}", ReadErrorKind::WrongKind, "file"},
          {"[{}, null, null, 5]", ReadErrorKind::WrongKind, "3"},
          {"[{}, null, {}]", ReadErrorKind::MissingField, "2"},
      });
}

TEST(ObservabilityReader, FieldsAndDefaults) {
  for (const char* yaml : {"{}", "[]"}) {
    auto obs = tc::visit_observability(yaml_value(yaml));
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ(*obs, tc::ObservabilityConfig{});
    EXPECT_EQ(obs->endpoint.port, 23562);
    EXPECT_EQ(obs->process_check_interval, std::chrono::seconds(10));
  }
  EXPECT_FALSE(tc::visit_observability(yaml_value("[false]"))->enable_endpoint);
  auto array = tc::visit_observability(yaml_value("[false, [allinterfaces, 443], 30]"));
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->enable_endpoint);
  EXPECT_EQ(array->endpoint.interface, tc::NetworkInterface::all_interfaces());
  EXPECT_EQ(array->endpoint.port, 443);
  EXPECT_EQ(array->process_check_interval, std::chrono::seconds(30));
  auto port_only = tc::visit_observability(yaml_value("{endpoint: {port: 443}}"));
  EXPECT_EQ(port_only->endpoint.interface, tc::NetworkInterface::localhost());
  EXPECT_EQ(port_only->endpoint.port, 443);
  EXPECT_EQ(tc::visit_endpoint(yaml_value("{port: 65535}"))->port, 65535);
  EXPECT_EQ(tc::visit_endpoint(yaml_value("{port: 0}"))->port, 0);
  // Keys of another spelling or case are skipped in both records, whatever they hold.
  auto unknown = tc::visit_observability(
      yaml_value("{Enable_Endpoint: false, interval: x, endpoint: {Port: 1, ip: [1, {a: b}]}}"));
  ASSERT_TRUE(unknown.has_value()) << unknown.error().display();
  EXPECT_EQ(*unknown, tc::ObservabilityConfig{});
}

TEST(ObservabilityReader, Refusals) {
  check_refusals(
      tc::visit_observability,
      {
          {"{enable_endpoint: 'true'}", ReadErrorKind::WrongKind, "enable_endpoint"},
          {"{endpoint: null}", ReadErrorKind::WrongKind, "endpoint",
           "invalid type: found none, expected struct Endpoint"},
          {"{endpoint: {port: 65536}}", ReadErrorKind::WrongValue, "endpoint.port"},
          {"{endpoint: {interface: eth0}}", ReadErrorKind::UnknownVariant, "endpoint.interface"},
          {"{endpoint: [' localhost']}", ReadErrorKind::UnknownVariant, "endpoint.0"},
          {"{process_check_interval: 2.5}", ReadErrorKind::WrongKind, "process_check_interval"},
          {"{process_check_interval: -1}", ReadErrorKind::WrongValue, "process_check_interval"},
          {"[true, [localhost, -5]]", ReadErrorKind::WrongValue, "1.1"},
      });
}

TEST(PublisherReader, FieldsAndRefusals) {
  auto one = tc::visit_publisher(yaml_value("[500]"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (tc::PublisherConfig{500, 1000, std::chrono::seconds(5)}));
  EXPECT_EQ(*tc::visit_publisher(yaml_value("{channel_size: 500}")),
            (tc::PublisherConfig{500, 1000, std::chrono::seconds(5)}));
  EXPECT_EQ(tc::visit_publisher(yaml_value("[1, 0, 0, 99]"))->maximum_messages_per_pack, 0u);
  EXPECT_EQ(tc::visit_publisher(yaml_value("[1, 0, 0, 99]"))->retry_publication_delay,
            std::chrono::seconds(0));
  check_refusals(
      tc::visit_publisher,
      {
          {"{}", ReadErrorKind::MissingField, "", "missing field `channel_size`"},
          {"[]", ReadErrorKind::WrongLength, "",
           "invalid length 0, expected struct Config with 3 elements"},
          {"{retry_publication_delay: 2.5}", ReadErrorKind::WrongKind, "retry_publication_delay"},
          {"{channel_size: 1, retry_publication_delay: -5}", ReadErrorKind::WrongValue,
           "retry_publication_delay"},
          {"{channel_size: 0}", ReadErrorKind::WrongValue, "channel_size"},
          {"{channel_size: -1}", ReadErrorKind::WrongValue, "channel_size"},
          {"5", ReadErrorKind::WrongKind, ""},
          {"null", ReadErrorKind::WrongKind, ""},
      });
}

TEST(RootReader, SectionsAndProbeFields) {
  auto config = tc::visit_config(
      yaml_root("id: 5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34\nname: n\nheartbeat_intervall: 5\n"
                "channel_capacity: 0\nslim: true\nscheduler: [8]\nnatz: {x: 1}\n"));
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->probe.name, "n");
  EXPECT_EQ(config->probe.heartbeat_interval, std::chrono::seconds(30));
  EXPECT_EQ(config->probe.channel_capacity, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(config->probe.slim);
  EXPECT_EQ(config->scheduler.channel_size, 8u);
  EXPECT_EQ(config->job_data_publisher, tc::default_job_data_publisher());
  EXPECT_EQ(config->fastlane_publisher,
            (tc::PublisherConfig{10000, 1000, std::chrono::seconds(5)}));
  EXPECT_EQ(config->momo, tc::MomoConfig{});
  auto bare = tc::visit_config(yaml_root("channel_capacity: null"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->probe.channel_capacity);
  EXPECT_EQ(bare->probe.name, "");  // the reader's own default; loads get "tarnwick-node"
  EXPECT_EQ(bare->probe.max_scheduling_delay, std::chrono::seconds(300));
  EXPECT_TRUE(bare->probe.id.is_nil());

  // One reader serves both publishers: the same node gives the same record in either place.
  auto same = tc::Config::visit_map(
      yaml_root("job_data_publisher: {channel_size: 7}\nfastlane_publisher: {channel_size: 7}\n"));
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_EQ(same->job_data_publisher, (tc::PublisherConfig{7, 1000, std::chrono::seconds(5)}));
  EXPECT_EQ(same->fastlane_publisher, same->job_data_publisher);
}

TEST(RootReader, Refusals) {
  auto list = tc::visit_config(yaml_value("[1, 2]"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().reason(), "invalid type: found a sequence, expected struct Config");
  for (const char* scalar : {"5", "text", "null", "true"}) {
    SCOPED_TRACE(scalar);
    auto root = tc::Config::visit_map(yaml_value(scalar));
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().kind, ReadErrorKind::WrongKind);
    EXPECT_EQ(root.error().expected, "struct Config");
  }
  // Every record on the way down adds its key; the failing node names the source.
  auto nested = tc::Config::visit_map(yaml_root("logging: {console: {level: 3}}\n"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(),
            "invalid type: found unsigned integer `3`, expected a string for key "
            "\"logging.console.level\" in YAML source text");
  auto endpoint = tc::Config::visit_map(yaml_root("observability: [true, [localhost, 70000]]\n"));
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(path_of(endpoint.error()), "observability.1.1");
  // A section error is reported before a probe-field error, whatever the key order.
  auto both = tc::visit_config(yaml_root("heartbeat_interval: x\nnats: {url: 'x://y'}\n"));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(path_of(both.error()), "nats.url");
  auto probe = tc::visit_config(yaml_root("heartbeat_interval: -1\n"));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, ReadErrorKind::WrongValue);
  EXPECT_EQ(path_of(probe.error()), "heartbeat_interval");
  EXPECT_EQ(tc::visit_config(yaml_root("heartbeat_interval: '30'\n")).error().kind,
            ReadErrorKind::WrongKind);
  EXPECT_EQ(tc::visit_config(yaml_root("scheduler: {channel_size: 0}\n")).error().display(),
            "invalid value: found unsigned integer `0`, expected a non-zero unsigned 64-bit "
            "integer for key \"scheduler.channel_size\" in YAML source text");
}

TEST(RootReader, SecretsAreNotEchoed) {
  auto key = tc::visit_config(yaml_root("access_key: 98765432\n"));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().display().find("98765432"), std::string::npos) << key.error().display();
  auto auth = tc::visit_nats(yaml_value("{authentication: {user: hunter2, password: 4242}}"));
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().display().find("4242"), std::string::npos);
  EXPECT_EQ(auth.error().display().find("hunter2"), std::string::npos);
  // A server URL with its password in a place that wants no text.
  struct Case {
    const char* yaml;
    const char* reason;
  };
  const Case urls[] = {
      {"nats: 'tls://probe:hunter2@core:4222'\n",
       "invalid type: found string \"tls://probe:<redacted>@core:4222\", expected struct Config"},
      {"nats: 'probe:hunter2@core'\n",
       "invalid type: found string \"probe:<redacted>@core\", expected struct Config"},
      {"observability: {endpoint: {interface: 'nats://probe:hunter2@core'}}\n",
       "unknown variant: found `nats://probe:<redacted>@core`, expected one of `allinterfaces`, "
       "`localhost`, `!custom`"},
      {"momo: {dir: ['tls://probe:hunter2@core']}\n",
       "invalid type: found a sequence, expected path string"},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.yaml);
    auto config = tc::Config::visit_map(yaml_root(c.yaml));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().reason(), c.reason);
    EXPECT_EQ(config.error().display().find("hunter2"), std::string::npos);
  }
}

TEST(RootReader, CharacterNodesReadAsOneCharacterStrings) {
  tc::Dict console;
  console.emplace("level", tc::Node::character("5"));
  tc::Dict nats;
  nats.emplace("client_name", tc::Node::character("c"));
  nats.emplace("authentication", yaml_value("{seed: s}"));
  tc::Dict root;
  root.emplace("logging", tc::Node::dict({{"console", tc::Node::dict(std::move(console))}}));
  root.emplace("nats", tc::Node::dict(std::move(nats)));
  auto config = tc::Config::visit_map(tc::Node::dict(std::move(root)));
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->logging.console.level, Level::Trace);
  EXPECT_EQ(config->nats.client_name, "c");
  // In a refusal the character shows as a string.
  auto refused = tc::read_bool(tc::Node::character("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason(), "invalid type: found string \"x\", expected a boolean");
}

}  // namespace

}  // namespace tarnwick::config
