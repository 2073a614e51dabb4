#include "config/cli_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "config/cli_options.h"
#include "qmk_logger/filter.h"

namespace tarnwick::config {

namespace {

using tarnwick::config::Cli;
using tarnwick::config::parse_command_line;
using ::testing::HasSubstr;
using ::testing::Not;

std::expected<Cli, tarnwick::config::ParseExit> parse(std::vector<std::string> args) {
  return parse_command_line(args);
}

// A refusal: status 2, nothing on standard output, the report on standard error.
void expect_refused(const std::vector<std::string>& args, std::string_view report_part) {
  SCOPED_TRACE(::testing::PrintToString(args));
  auto result = parse(args);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 2);
  EXPECT_EQ(result.error().out, "");
  EXPECT_THAT(result.error().err, HasSubstr(std::string(report_part)));
  EXPECT_THAT(result.error().err, HasSubstr("Usage: tarnwick"));
}

Cli expect_parsed(const std::vector<std::string>& args) {
  auto result = parse(args);
  EXPECT_TRUE(result.has_value()) << ::testing::PrintToString(args) << "\n"
                                  << (result ? "" : result.error().err);
  return result ? *result : Cli{};
}

TEST(CliParse, NoArgumentsGiveAnEmptyRecord) { EXPECT_EQ(expect_parsed({}), Cli{}); }

TEST(CliParse, EveryOptionTakesItsValue) {
  const Cli cli = expect_parsed({"--id",
                                 "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34",
                                 "-k",
                                 "key",
                                 "--name=probe one",
                                 "--config",
                                 "/etc/t.yaml",
                                 "--max-scheduling-delay",
                                 "+7",
                                 "--heartbeat-interval",
                                 "0",
                                 "--slim",
                                 "true",
                                 "--nats-url",
                                 "10.1.2.3:4222",
                                 "--nats-user",
                                 "u",
                                 "--nats-password",
                                 "p",
                                 "--nats-request-timeout",
                                 "+15",
                                 "--nats-server-ca",
                                 "/ca.pem",
                                 "--nats-client-name",
                                 "c",
                                 "--momo-dir",
                                 "mods/",
                                 "--momo-timeout",
                                 "60",
                                 "--momo-channel-size",
                                 "0",
                                 "--enable-observability-endpoint",
                                 "false",
                                 "--check-interval",
                                 "0",
                                 "--observability-interface",
                                 "allinterfaces",
                                 "--observability-port",
                                 "+8080"});
  EXPECT_EQ(boost::uuids::to_string(*cli.id), "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34");
  EXPECT_EQ(cli.access_key, "key");
  EXPECT_EQ(cli.name, "probe one");
  EXPECT_EQ(cli.config, std::filesystem::path("/etc/t.yaml"));
  EXPECT_EQ(cli.max_scheduling_delay, 7u);
  EXPECT_EQ(cli.heartbeat_interval, 0u);
  EXPECT_EQ(cli.slim, true);
  ASSERT_TRUE(cli.nats.url);
  EXPECT_EQ(cli.nats.url->text(), "tls://10.1.2.3:4222");
  EXPECT_EQ(cli.nats.authentication.user, "u");
  EXPECT_EQ(cli.nats.authentication.password, "p");
  EXPECT_EQ(cli.nats.request_timeout, std::chrono::seconds(15));
  EXPECT_EQ(cli.nats.server_ca, std::filesystem::path("/ca.pem"));
  EXPECT_EQ(cli.nats.client_name, "c");
  EXPECT_EQ(cli.momo.dir, std::filesystem::path("mods/"));
  EXPECT_EQ(cli.momo.timeout, 60u);
  EXPECT_EQ(cli.momo.channel_size, 0u);  // refused later, by the loader
  EXPECT_EQ(cli.observability.enable_endpoint, false);
  EXPECT_EQ(cli.observability.process_check_interval, std::chrono::seconds(0));
  EXPECT_EQ(cli.observability.endpoint.interface,
            tarnwick::config::NetworkInterface::all_interfaces());
  EXPECT_EQ(cli.observability.endpoint.port, 8080);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cli.subcommand));
}

TEST(CliParse, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string_view report;
  } cases[] = {
      {{"--slim"}, "--slim"},
      {{"--slim", "yes"}, "[possible values: true, false]"},
      {{"--no-such-option", "1"}, "--no-such-option"},
      {{"print-config", "--format", "dotenv"}, "--format"},
      {{"print-config", "json"}, "[possible values: dotenv, yaml]"},
      {{"print-config", "--name", "x"}, "--name"},
      {{"--nats-user", "u"}, "--nats-password"},
      {{"--nats-password", "p"}, "--nats-user"},
      {{"--nats-user", "u", "--nats-password", "p", "--nats-nkey-seed", "s"}, "--nats-nkey-seed"},
      {{"--nats-nkey-seed", "s", "--nats-creds-file-path", "/c"}, "excludes"},
      {{"--nats-url", "http://example.com"},
       "The given schema is not supported, only 'nats' and 'tls' are supported"},
      {{"--nats-request-timeout=-15"}, "invalid digit found in string"},
      {{"--nats-request-timeout", "1.5"}, "invalid digit found in string"},
      {{"--nats-request-timeout="}, "--nats-request-timeout"},
      {{"--nats-request-timeout", "+"}, "invalid digit found in string"},
      {{"--nats-request-timeout", "18446744073709551616"},
       "number too large to fit in target type"},
      {{"--heartbeat-interval", "0x10"}, "invalid digit found in string"},
      {{"--max-scheduling-delay", "-1"}, "--max-scheduling-delay"},
      {{"--observability-port", "65536"}, "65536 is not in 0..=65535"},
      {{"--observability-port=-1"}, "-1 is not in 0..=65535"},
      {{"--observability-port", "-1"}, "not in 0..=65535"},
      {{"--observability-interface", "local host"}, "local host"},
      {{"--observability-interface", "!custom foo"}, "foo"},
      {{"--observability-interface", "'!custom foo'"},
       "invalid value:  foo, expected a valid network interface, like 10.10.10.10"},
      {{"--id", "not-a-uuid"}, "--id <ID>"},
      {{"--console-level", "verbose"}, "[possible values: trace, debug, info, warn, error, off]"},
      {{"--otel-enabled"}, "--otel-enabled"},
      {{"--file-max-files-kept", "0"}, "--file-max-files-kept <MAX_FILES_KEPT>"},
      {{"--file-max-size", "10x"}, "'x'"},
      {{"--global-filter", "a=nonsense=x"}, "--global-filter <GLOBAL_FILTER>"},
      {{"--console-without-time="}, "[possible values: true, false]"},
      {{"--console-without-time", ""}, "[possible values: true, false]"},
      {{"--heartbeat-interval=", "print-config"}, "cannot parse integer from empty string"},
      {{"--", "--name="}, "--"},
      {{"--name", "\xff"}, "invalid UTF-8"},
      {{"--name", "a", "--name", "b"}, "--name"},
      {{"unknown-command"}, "unknown-command"},
      {{"help", "nope"}, "nope"},
  };
  for (const auto& c : cases) expect_refused(c.args, c.report);
}

// "--name=" is an empty value; the argument after it is never taken in its place.
TEST(CliParse, AnEmptyValueAfterTheEqualsSign) {
  using namespace tarnwick::config;
  const Cli name = expect_parsed({"--name=", "print-config", "dotenv"});
  EXPECT_EQ(name.name, "");
  EXPECT_EQ(name.subcommand, Subcommand(PrintConfig{ConfigFormat::Dotenv}));

  const Cli key = expect_parsed({"--access-key=", "--nats-client-name=", "generate-guid"});
  EXPECT_EQ(key.access_key, "");
  EXPECT_EQ(key.nats.client_name, "");
  EXPECT_EQ(key.subcommand, Subcommand(GenerateGuid{}));

  EXPECT_EQ(expect_parsed({"--name=a="}).name, "a=");
  EXPECT_EQ(expect_parsed({"generate-nkey", "--keypair-type="}).subcommand,
            Subcommand(GenerateNkey{KeyPairType::Module}));
  // Given alone, the option of optional value still means true.
  const Cli alone = expect_parsed({"--console-without-time", "print-config"});
  ASSERT_TRUE(alone.logging.console);
  EXPECT_EQ(alone.logging.console->without_time, true);
  EXPECT_EQ(alone.subcommand, Subcommand(PrintConfig{ConfigFormat::Yaml}));
}

// A filter the directive parser refuses is refused while parsing, with that parser's message.
TEST(CliParse, GlobalFilterCarriesTheDirectiveParsersMessage) {
  for (const char* text : {"a=nonsense=x", "probe=loud", "[span"}) {
    const auto refusal = qmk_logger::parse_filter(text);
    ASSERT_FALSE(refusal.has_value()) << text;
    expect_refused({"--global-filter", text},
                   "invalid value '" + std::string(text) +
                       "' for '--global-filter <GLOBAL_FILTER>': " + refusal.error());
  }
  EXPECT_EQ(expect_parsed({"--global-filter", " info,probe=debug"}).logging.global_filter,
            " info,probe=debug");
}

TEST(CliParse, SecretsAreNeverRepeatedInReports) {
  const std::vector<std::string> cases[] = {
      {"print-config", "--access-key=SECRETVALUE"},
      {"print-config", "-kSECRETVALUE"},
      {"print-config", "--nats-password=SECRETVALUE"},
      {"generate-guid", "--nats-nkey-seed=SECRETVALUE"},
      {"--nats-url", "http://user:SECRETVALUE@core:4222"},
      {"--nats-url", "ftp://user:SECRETVALUE@core@x/path"},
      {"--nats-url", "nats://user:SECRETVALUE"},
      {"--nats-url=nats://user:SECRETVALUE"},
      {"--nats-url", "user:SECRETVALUE/x"},
      {"print-config", "--nats-url=nats://user:SECRETVALUE@core"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto result = parse(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 2);
    EXPECT_THAT(result.error().err, Not(HasSubstr("SECRETVALUE")));
  }
}

TEST(CliParse, NetworkInterfaceForms) {
  using tarnwick::config::NetworkInterface;
  const auto custom = NetworkInterface::custom(boost::asio::ip::make_address("10.1.2.3"));
  const struct {
    std::string text;
    NetworkInterface expected;
  } cases[] = {
      {"!custom 10.1.2.3", custom},
      {"10.1.2.3", custom},
      {"'!custom 10.1.2.3'", custom},
      {"'!CUSTOM 10.1.2.3'", custom},
      {"'!custom   10.1.2.3  '", custom},
      {"!custom localhost", NetworkInterface::localhost()},
      {"LOCALHOST", NetworkInterface::localhost()},
      {"LocalHost", NetworkInterface::localhost()},
      {"AllInterfaces", NetworkInterface::all_interfaces()},
      {"::1", NetworkInterface::custom(boost::asio::ip::make_address("::1"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Cli cli = expect_parsed({"--observability-interface", c.text});
    EXPECT_EQ(cli.observability.endpoint.interface, c.expected);
  }
}

TEST(CliParse, Subcommands) {
  using namespace tarnwick::config;
  const struct {
    std::vector<std::string> args;
    Subcommand expected;
  } cases[] = {
      {{"print-config"}, PrintConfig{ConfigFormat::Yaml}},
      {{"print-config", "dotenv"}, PrintConfig{ConfigFormat::Dotenv}},
      {{"print-config", "yaml"}, PrintConfig{ConfigFormat::Yaml}},
      {{"example-config", "dotenv"}, ExampleConfig{ConfigFormat::Dotenv}},
      {{"example-config"}, ExampleConfig{ConfigFormat::Yaml}},
      {{"service-run"}, ServiceRun{}},
      {{"generate-guid"}, GenerateGuid{}},
      {{"generate-nkey"}, GenerateNkey{KeyPairType::User}},
      {{"generate-nkey", "--keypair-type", "Account"}, GenerateNkey{KeyPairType::Account}},
      {{"generate-nkey", "--keypair-type=SERVER"}, GenerateNkey{KeyPairType::Server}},
      {{"generate-nkey", "--keypair-type", "curve"}, GenerateNkey{KeyPairType::Curve}},
      {{"generate-nkey", "--keypair-type", "xyz"}, GenerateNkey{KeyPairType::Module}},
      {{"--name", "x", "print-config"}, PrintConfig{ConfigFormat::Yaml}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(expect_parsed(c.args).subcommand, c.expected);
  }
}

TEST(CliParse, LoggingOptionsFormTheirRecords) {
  using qmk_logger::Level;
  const Cli none = expect_parsed({"--name", "x"});
  EXPECT_EQ(none.logging, tarnwick::config::LoggingCli{});

  const Cli alone = expect_parsed({"--console-without-time"});
  ASSERT_TRUE(alone.logging.console);
  EXPECT_EQ(alone.logging.console->without_time, true);
  EXPECT_FALSE(alone.logging.console->level);
  EXPECT_FALSE(alone.logging.file);

  const Cli off = expect_parsed({"--console-without-time=false", "--console-level", "off"});
  EXPECT_EQ(off.logging.console->without_time, false);
  EXPECT_EQ(off.logging.console->level, Level::Off);

  const Cli all = expect_parsed({"--file-level", "debug", "--file-directory", "/var/log/t",
                                 "--file-max-size", "0.5MB", "--file-max-files-kept", "3",
                                 "--global-filter", "info,momo=debug", "--otel-enabled", "false",
                                 "--journald-level", "warn", "--journald-field-prefix", "P"});
  ASSERT_TRUE(all.logging.file);
  EXPECT_EQ(all.logging.file->level, Level::Debug);
  EXPECT_EQ(all.logging.file->directory, std::filesystem::path("/var/log/t"));
  EXPECT_EQ(all.logging.file->max_size, 500000u);
  EXPECT_EQ(all.logging.file->max_files_kept, 3u);
  EXPECT_EQ(all.logging.global_filter, "info,momo=debug");
  ASSERT_TRUE(all.logging.otel);
  EXPECT_FALSE(all.logging.otel->enabled);
  ASSERT_TRUE(all.logging.journald);
  EXPECT_EQ(all.logging.journald->level, Level::Warn);
  EXPECT_EQ(all.logging.journald->field_prefix, "P");

  // With the case switch on, "b" means bytes.
  EXPECT_EQ(expect_parsed({"--file-max-size", "1000b"}).logging.file->max_size, 1000u);
  EXPECT_EQ(expect_parsed({"--file-max-size", "1000"}).logging.file->max_size, 1000u);
}

// Both the about text and the filter help point to the one documentation address.
TEST(CliParse, LongHelpPointsToTheDocumentation) {
  auto result = parse({"--help"});
  ASSERT_FALSE(result.has_value());
  const std::string address(tarnwick::config::kManualAddress);
  EXPECT_THAT(
      result.error().out,
      ::testing::StartsWith("This is the configuration for the Quenmark Tarnwick for VELK.\n"
                            "\n"
                            "For on installation and configuration visit: " +
                            address + "\n\n"));
  EXPECT_THAT(result.error().out,
              HasSubstr("          A filter applied to all logs.\n\n"
                        "          The syntax of the filter directives is described in the "
                        "documentation at " +
                        address + "\n"));
}

TEST(CliParse, HelpAndVersionEndWithStatusZero) {
  const struct {
    std::vector<std::string> args;
    std::string_view part;
  } cases[] = {
      {{"-V"}, "tarnwick 3.6.1\n"},
      {{"--version"}, "tarnwick 3.6.1\n"},
      {{"-h"}, "Tarnwick for VELK"},
      {{"--help"}, "This is the configuration for the Quenmark Tarnwick for VELK."},
      {{"help"}, "This is the configuration for the Quenmark Tarnwick for VELK."},
      {{"print-config", "--help"}, "The format the config should be printed in"},
      {{"help", "print-config"}, "Format for .env file"},
      {{"help", "generate-nkey"}, "--keypair-type <KEYPAIR_TYPE>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = parse(c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().err, "");
    EXPECT_THAT(result.error().out, HasSubstr(std::string(c.part)));
  }
}

}  // namespace

}  // namespace tarnwick::config
