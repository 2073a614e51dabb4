#include "config/cli_load.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <fstream>

#include "config/cli_parse.h"
#include "config/test_support.h"

namespace tarnwick::config {

namespace {

using tarnwick::config::Config;

std::expected<Config, tarnwick::config::ConfigLoadError> load(std::vector<std::string> args) {
  auto cli = tarnwick::config::parse_command_line(args);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().err);
  if (!cli) return std::unexpected(tarnwick::config::ConfigLoadError{});
  return tarnwick::config::load_config(*cli);
}

TEST(CliLoad, NothingGivenLoadsTheDefaults) {
  testing::ScopedEnvironment clean;
  auto config = load({});
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(*config, Config::defaults());
}

TEST(CliLoad, EveryOptionReachesItsKey) {
  testing::ScopedEnvironment clean;
  auto config = load({"--id",
                      "{5F3C9A12-7B4E-4D21-9C6A-0E8B7D2F1A34}",
                      "-k",
                      "123",
                      "--name",
                      "true",
                      "--max-scheduling-delay",
                      "9",
                      "--heartbeat-interval",
                      "8",
                      "--slim",
                      "true",
                      "--nats-url",
                      "nats://core",
                      "--nats-nkey-seed",
                      "SUSEED",
                      "--nats-request-timeout",
                      "7",
                      "--nats-server-ca",
                      "/ca.pem",
                      "--nats-client-name",
                      "client",
                      "--momo-dir",
                      "/mods",
                      "--momo-timeout",
                      "6",
                      "--momo-channel-size",
                      "5",
                      "--file-level",
                      "warn",
                      "--file-directory",
                      "/logs",
                      "--file-max-size",
                      "1.5KiB",
                      "--file-max-files-kept",
                      "4",
                      "--console-level",
                      "error",
                      "--console-without-time=false",
                      "--global-filter",
                      "debug",
                      "--otel-enabled",
                      "true",
                      "--journald-level",
                      "trace",
                      "--journald-field-prefix",
                      "PFX",
                      "--enable-observability-endpoint",
                      "false",
                      "--check-interval",
                      "3",
                      "--observability-interface",
                      "!custom ::1",
                      "--observability-port",
                      "2"});
  ASSERT_TRUE(config.has_value()) << config.error().display();
  const Config& c = *config;
  EXPECT_EQ(boost::uuids::to_string(c.probe.id), "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34");
  // Texts stay texts, whatever they look like.
  EXPECT_EQ(c.probe.access_key, "123");
  EXPECT_EQ(c.probe.name, "true");
  EXPECT_EQ(c.probe.max_scheduling_delay, std::chrono::seconds(9));
  EXPECT_EQ(c.probe.heartbeat_interval, std::chrono::seconds(8));
  EXPECT_TRUE(c.probe.slim);
  EXPECT_EQ(c.nats.url.text(), "nats://core");
  EXPECT_EQ(c.nats.authentication,
            tarnwick::config::Authentication(tarnwick::config::NKey{"SUSEED"}));
  EXPECT_EQ(c.nats.request_timeout, std::chrono::seconds(7));
  EXPECT_EQ(c.nats.server_ca, std::filesystem::path("/ca.pem"));
  EXPECT_EQ(c.nats.client_name, "client");
  EXPECT_EQ(c.momo.dir, std::filesystem::path("/mods"));
  EXPECT_EQ(c.momo.timeout, std::chrono::seconds(6));
  EXPECT_EQ(c.momo.channel_size, 5u);
  ASSERT_TRUE(c.logging.file);
  EXPECT_EQ(c.logging.file->level, qmk_logger::Level::Warn);
  EXPECT_EQ(c.logging.file->directory, std::filesystem::path("/logs"));
  EXPECT_EQ(c.logging.file->max_size, 1536u);
  EXPECT_EQ(c.logging.file->max_files_kept, 4u);
  EXPECT_EQ(c.logging.console.level, qmk_logger::Level::Error);
  EXPECT_FALSE(c.logging.console.without_time);
  EXPECT_EQ(c.logging.global_filter, "debug");
  EXPECT_TRUE(c.logging.otel.enabled);
  EXPECT_EQ(c.logging.journald.level, qmk_logger::Level::Trace);
  EXPECT_EQ(c.logging.journald.field_prefix, "PFX");
  EXPECT_FALSE(c.observability.enable_endpoint);
  EXPECT_EQ(c.observability.process_check_interval, std::chrono::seconds(3));
  EXPECT_EQ(c.observability.endpoint.interface,
            tarnwick::config::NetworkInterface::custom(boost::asio::ip::make_address("::1")));
  EXPECT_EQ(c.observability.endpoint.port, 2);
}

TEST(CliLoad, CommandLineCredentialsReplaceTheFileOnesWhole) {
  testing::ScopedEnvironment clean;
  const testing::TempDir dir;
  const auto file = dir.write("creds.yaml", "nats:\n  authentication:\n    seed: FILESEED\n");
  auto with_user = load({"--config", file.string(), "--nats-user", "u", "--nats-password", "p"});
  ASSERT_TRUE(with_user.has_value()) << with_user.error().display();
  EXPECT_EQ(with_user->nats.authentication,
            tarnwick::config::Authentication(tarnwick::config::UserPassword{"u", "p"}));
  auto without = load({"--config", file.string()});
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->nats.authentication,
            tarnwick::config::Authentication(tarnwick::config::NKey{"FILESEED"}));
}

TEST(CliLoad, LoaderRefusalsOfCommandLineValues) {
  testing::ScopedEnvironment clean;
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--momo-channel-size", "0"},
       "invalid value: found unsigned integer `0`, expected a non-zero unsigned 64-bit integer "
       "for key \"momo.channel_size\" in `tarnwick::cli::Cli`"},
      // A file option without a directory from any layer.
      {{"--file-level", "debug"},
       "missing field `directory` for key \"logging.file\" in `tarnwick::cli::Cli`"},
      {{"--file-max-size", "1 KiB", "--file-max-files-kept", "2"},
       "missing field `directory` for key \"logging.file\" in `tarnwick::cli::Cli`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto config = load(c.args);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, tarnwick::config::ConfigLoadErrorKind::Invalid);
    EXPECT_EQ(config.error().text, c.text);
  }
}

// The logging options override the file field by field; what they leave out stays the file's.
TEST(CliLoad, LoggingOptionsOverrideTheFileFieldByField) {
  testing::TempDir dir;
  const auto file = dir.write("logging.yaml",
                              "logging:\n"
                              "  console: {level: debug, without_time: false}\n"
                              "  otel: {enabled: true}\n"
                              "  file: {directory: /from/file, max_files_kept: 9}\n"
                              "  journald: {level: warn}\n");
  const struct {
    std::vector<std::string> args;
    bool otel;
    bool without_time;
    qmk_logger::Level console_level;
    std::uint64_t max_files_kept;
    std::uint64_t max_size;
  } cases[] = {
      {{}, true, false, qmk_logger::Level::Debug, 9, 10000000},
      {{"--otel-enabled", "false"}, false, false, qmk_logger::Level::Debug, 9, 10000000},
      {{"--console-without-time"}, true, true, qmk_logger::Level::Debug, 9, 10000000},
      {{"--console-level", "off"}, true, false, qmk_logger::Level::Off, 9, 10000000},
      {{"--file-max-size", "0.5MB"}, true, false, qmk_logger::Level::Debug, 9, 500000},
      {{"--file-max-files-kept", "1", "--file-max-size", "1000"},
       true,
       false,
       qmk_logger::Level::Debug,
       1,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ScopedEnvironment clean;
    std::vector<std::string> args = {"--config", file.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto config = load(args);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->logging.otel.enabled, c.otel);
    EXPECT_EQ(config->logging.console.without_time, c.without_time);
    EXPECT_EQ(config->logging.console.level, c.console_level);
    ASSERT_TRUE(config->logging.file.has_value());
    EXPECT_EQ(config->logging.file->directory, std::filesystem::path("/from/file"));
    EXPECT_EQ(config->logging.file->level, qmk_logger::Level::Info);
    EXPECT_EQ(config->logging.file->max_files_kept, c.max_files_kept);
    EXPECT_EQ(config->logging.file->max_size, c.max_size);
    EXPECT_EQ(config->logging.journald.level, qmk_logger::Level::Warn);
    EXPECT_EQ(config->logging.journald.field_prefix, std::optional<std::string>("TARNWICK"));
  }
}

// An error names the source of the failing value, not that of the section around it: the
// command line opens the momo section, the file holds the bad value.
TEST(CliLoad, ErrorsNameTheLayerOfTheFailingValue) {
  testing::TempDir dir;
  testing::ScopedEnvironment clean;
  const auto file = dir.write("momo.yaml", "momo: {channel_size: 0}\n");
  auto config = load({"--config", file.string(), "--momo-timeout", "5"});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(),
            "Invalid configuration: invalid value: found unsigned integer `0`, expected a non-zero "
            "unsigned 64-bit integer for key \"momo.channel_size\" in YAML source text.");
}

}  // namespace

}  // namespace tarnwick::config
