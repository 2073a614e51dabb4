#include "config/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <fstream>

#include "config/cli_load.h"
#include "config/load.h"
#include "config/serialized.h"
#include "config/test_support.h"
#include "config/yaml_writer.h"

namespace tarnwick::config {

namespace {

using tarnwick::config::Config;
using tarnwick::config::ConfigFormat;
using tarnwick::config::render;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kDefaultsYaml = R"(id: 00000000-0000-0000-0000-000000000000
access_key: <redacted>
name: tarnwick-node
max_scheduling_delay: 300
heartbeat_interval: 30
slim: false
nats:
  url: tls://localhost:23561
  authentication:
    user: ''
    password: <redacted>
  request_timeout: 15
  client_name: tarnwick
momo:
  dir: MonitoringModules/
  timeout: 1200
  channel_size: 1024
scheduler:
  channel_size: 1024
logging:
  console:
    level: info
    without_time: true
  otel:
    enabled: false
  journald:
    level: off
    field_prefix: TARNWICK
job_data_publisher:
  channel_size: 1000000
  maximum_messages_per_pack: 1000
  retry_publication_delay: 5
fastlane_publisher:
  channel_size: 10000
  maximum_messages_per_pack: 1000
  retry_publication_delay: 5
observability:
  enable_endpoint: true
  endpoint:
    interface: localhost
    port: 23562
  process_check_interval: 10
)";

constexpr std::string_view kDefaultsDotenv = R"(TARNWICK__id="00000000-0000-0000-0000-000000000000"
TARNWICK__access_key="<redacted>"
TARNWICK__name="tarnwick-node"
TARNWICK__max_scheduling_delay=300
TARNWICK__heartbeat_interval=30
TARNWICK__slim="false"
TARNWICK__nats__url="tls://localhost:23561"
TARNWICK__nats__authentication__user=""
TARNWICK__nats__authentication__password="<redacted>"
TARNWICK__nats__request_timeout=15
TARNWICK__nats__client_name="tarnwick"
TARNWICK__momo__dir="MonitoringModules/"
TARNWICK__momo__timeout=1200
TARNWICK__momo__channel_size=1024
TARNWICK__scheduler__channel_size=1024
TARNWICK__logging__console__level="info"
TARNWICK__logging__console__without_time="true"
TARNWICK__logging__otel__enabled="false"
TARNWICK__logging__journald__level="off"
TARNWICK__logging__journald__field_prefix="TARNWICK"
TARNWICK__job_data_publisher__channel_size=1000000
TARNWICK__job_data_publisher__maximum_messages_per_pack=1000
TARNWICK__job_data_publisher__retry_publication_delay=5
TARNWICK__fastlane_publisher__channel_size=10000
TARNWICK__fastlane_publisher__maximum_messages_per_pack=1000
TARNWICK__fastlane_publisher__retry_publication_delay=5
TARNWICK__observability__enable_endpoint="true"
TARNWICK__observability__endpoint__interface="localhost"
TARNWICK__observability__endpoint__port=23562
TARNWICK__observability__process_check_interval=10
)";

std::string rendered(const Config& config, ConfigFormat format) {
  auto text = render(config, format);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text ? *text : std::string();
}

TEST(Render, RedactedDefaultsInBothFormats) {
  const Config printed = tarnwick::config::redacted(Config::defaults());
  EXPECT_EQ(rendered(printed, ConfigFormat::Yaml), kDefaultsYaml);
  EXPECT_EQ(rendered(printed, ConfigFormat::Dotenv), kDefaultsDotenv);
}

TEST(Render, ExampleConfigFollowsTheSample) {
  const Config example = tarnwick::config::example_config();
  EXPECT_EQ(example.probe.id.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_NE(example.probe.id, tarnwick::config::example_config().probe.id);

  std::string expected = R"x(TARNWICK__id="<ID>"
TARNWICK__access_key="DUMMY_ENTRY_TOKEN_HERE_ABC"
TARNWICK__name="<NAME>"
TARNWICK__max_scheduling_delay=300
TARNWICK__heartbeat_interval=30
TARNWICK__slim="false"
TARNWICK__nats__url="tls://localhost:23561"
TARNWICK__nats__authentication__seed="SPLAINDUMMYVALUEABC"
TARNWICK__nats__request_timeout=15
TARNWICK__nats__server_ca="/etc/quenmark/tarnwick/certs/example.crt"
TARNWICK__nats__client_name="Client Name (displayed on NATS Server)"
)x";
  const std::string tail(kDefaultsDotenv.substr(kDefaultsDotenv.find("TARNWICK__momo__dir")));
  expected.replace(expected.find("<ID>"), 4, boost::uuids::to_string(example.probe.id));
  expected.replace(expected.find("<NAME>"), 6, tarnwick::config::example_probe_name());
  EXPECT_EQ(rendered(example, ConfigFormat::Dotenv), expected + tail);

  const std::string yaml = rendered(example, ConfigFormat::Yaml);
  EXPECT_THAT(yaml, HasSubstr("nats:\n  url: tls://localhost:23561\n  authentication:\n"
                              "    seed: SPLAINDUMMYVALUEABC\n  request_timeout: 15\n"));
  EXPECT_THAT(yaml, Not(HasSubstr("channel_capacity")));
  EXPECT_THAT(yaml, Not(HasSubstr("global_filter")));
  EXPECT_THAT(yaml, Not(HasSubstr("file:")));
  EXPECT_THAT(tarnwick::config::example_probe_name(), ::testing::StartsWith("tarnwick-node@"));
}

TEST(Render, RedactionHidesEverySecret) {
  Config config;
  config.probe.access_key = "ACCESSKEYSECRET";
  config.nats.authentication = tarnwick::config::UserPassword{"alice", "PASSWORDSECRET"};
  config.nats.url = *tarnwick::config::parse_nats_url("nats://bob:URLSECRET@host:4222");
  for (const auto format : {ConfigFormat::Yaml, ConfigFormat::Dotenv}) {
    auto printed = tarnwick::config::render_redacted(config, format);
    ASSERT_TRUE(printed.has_value());
    const std::string& text = *printed;
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
    EXPECT_THAT(text, HasSubstr("nats://bob:<redacted>@host:4222"));
    EXPECT_THAT(text, HasSubstr("alice"));
    EXPECT_THAT(text, HasSubstr("bob"));
  }
  config.nats.authentication = tarnwick::config::NKey{"SEEDSECRET"};
  EXPECT_THAT(rendered(tarnwick::config::redacted(config), ConfigFormat::Dotenv),
              HasSubstr("TARNWICK__nats__authentication__seed=\"<redacted>\"\n"));
  config.nats.authentication = tarnwick::config::CredentialsFile{"/etc/creds"};
  const std::string dotenv = rendered(tarnwick::config::redacted(config), ConfigFormat::Dotenv);
  EXPECT_THAT(dotenv, HasSubstr("TARNWICK__nats__authentication__path=\"/etc/creds\"\n"));
  EXPECT_THAT(dotenv, Not(HasSubstr("authentication__user")));
  EXPECT_THAT(dotenv, Not(HasSubstr("authentication__seed")));
}

TEST(Render, CustomInterfacePrintsInYamlOnly) {
  Config config;
  config.observability.endpoint.interface =
      tarnwick::config::NetworkInterface::custom(boost::asio::ip::make_address("10.1.2.3"));
  EXPECT_THAT(rendered(config, ConfigFormat::Yaml), HasSubstr("    interface: !custom 10.1.2.3\n"));
  auto dotenv = render(config, ConfigFormat::Dotenv);
  ASSERT_FALSE(dotenv.has_value());
  EXPECT_EQ(dotenv.error().display(),
            "Could not convert config to dotenv format (unsupported type: newtype within enum)");
}

TEST(Render, InvalidPathFailsBothFormats) {
  Config config;
  config.momo.dir = std::filesystem::path(std::string("mods\xff/"));
  auto yaml = render(config, ConfigFormat::Yaml);
  ASSERT_FALSE(yaml.has_value());
  EXPECT_EQ(yaml.error().display(),
            "Could not convert config to yaml format: (path contains invalid UTF-8 characters)");
  auto dotenv = render(config, ConfigFormat::Dotenv);
  ASSERT_FALSE(dotenv.has_value());
  EXPECT_EQ(dotenv.error().display(),
            "Could not convert config to dotenv format (path contains invalid UTF-8 characters)");
}

TEST(Render, OptionalFieldsAndTextForms) {
  Config config;
  config.probe.channel_capacity = 0;
  config.nats.client_name = "a\"b\\c";
  config.logging.global_filter = "info";
  config.logging.file = qmk_logger::FileConfig{qmk_logger::Level::Debug, "/var/log/t", 52428800, 5};
  config.logging.journald.field_prefix.reset();
  const std::string dotenv = rendered(config, ConfigFormat::Dotenv);
  EXPECT_THAT(dotenv, HasSubstr("TARNWICK__heartbeat_interval=30\nTARNWICK__channel_capacity=0\n"
                                "TARNWICK__slim=\"false\"\n"));
  EXPECT_THAT(dotenv, HasSubstr("TARNWICK__nats__client_name=\"a\\\"b\\\\c\"\n"));
  EXPECT_THAT(dotenv, HasSubstr("TARNWICK__logging__global_filter=\"info\"\n"
                                "TARNWICK__logging__file__level=\"debug\"\n"
                                "TARNWICK__logging__file__directory=\"/var/log/t\"\n"
                                "TARNWICK__logging__file__max_size=\"50 MiB\"\n"
                                "TARNWICK__logging__file__max_files_kept=5\n"));
  EXPECT_THAT(dotenv, HasSubstr("TARNWICK__logging__journald__level=\"off\"\n"
                                "TARNWICK__job_data_publisher"));
  const std::string yaml = rendered(config, ConfigFormat::Yaml);
  EXPECT_THAT(yaml, HasSubstr("  file:\n    level: debug\n    directory: /var/log/t\n"
                              "    max_size: 50 MiB\n    max_files_kept: 5\n"));
  EXPECT_THAT(yaml, HasSubstr("  journald:\n    level: off\njob_data_publisher:\n"));
}

TEST(Render, WholeSecondsRoundHalfUp) {
  using namespace std::chrono;
  using tarnwick::config::whole_seconds;
  EXPECT_EQ(whole_seconds(milliseconds(1500)), 2u);
  EXPECT_EQ(whole_seconds(nanoseconds(1'499'999'999)), 1u);
  EXPECT_EQ(whole_seconds(milliseconds(500)), 1u);
  EXPECT_EQ(whole_seconds(milliseconds(400)), 0u);
  EXPECT_EQ(whole_seconds(seconds(15)), 15u);
}

TEST(YamlScalar, QuotesWhatAReaderWouldTakeForSomethingElse) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"", "''"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"Null", "'Null'"},
      {"NULL", "'NULL'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"TRUE", "'TRUE'"},
      {"123", "'123'"},
      {"-7", "'-7'"},
      {"1.5", "'1.5'"},
      {"1e3", "'1e3'"},
      {"0123", "'0123'"},
      {".inf", "'.inf'"},
      {"0x1F", "'0x1F'"},
      {"plain", "plain"},
      {"a b", "a b"},
      {"it's", "it's"},
      {"tarnwick-node", "tarnwick-node"},
      {"ümlaut", "ümlaut"},
      {"a: b", "'a: b'"},
      {"#x", "'#x'"},
      {"!x", "'!x'"},
      {"'q'", "'''q'''"},
      {" lead", "' lead'"},
      {"tab\tx", "\"tab\\tx\""},
      {"x\r", "\"x\\r\""},
      {"a\u0085b", "\"a\\u0085b\""},
      {"\u2029", "\"\\u2029\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(tarnwick::config::yaml_scalar(c.text), c.written);
  }
}

TEST(YamlWriter, MultiLineTextIsALiteralBlock) {
  Config config;
  config.nats.client_name = "line one\nline two";
  EXPECT_THAT(rendered(config, ConfigFormat::Yaml),
              HasSubstr("  client_name: |-\n    line one\n    line two\nmomo:\n"));
  const std::string long_text(300, 'x');
  config.nats.client_name = long_text;
  EXPECT_THAT(rendered(config, ConfigFormat::Yaml),
              HasSubstr("  client_name: " + long_text + "\n"));
}

// Writes the configuration as YAML, loads that file as the only layer that sets anything, and
// expects the same configuration back.
TEST(Render, YamlRoundTrip) {
  testing::ScopedEnvironment clean;
  std::vector<Config> configs;
  configs.push_back(Config::defaults());
  configs.push_back(tarnwick::config::example_config());
  Config varied;
  varied.probe.access_key = "true";
  varied.probe.name = "0123";
  varied.probe.channel_capacity = 7;
  varied.probe.slim = true;
  varied.nats.authentication = tarnwick::config::UserPassword{"null", "a: b #c"};
  varied.nats.client_name = "multi\nline\n";
  varied.logging.global_filter = "warn,probe=debug";
  varied.logging.file = qmk_logger::FileConfig{qmk_logger::Level::Trace, "/var/log/t", 1536, 2};
  varied.observability.endpoint.interface =
      tarnwick::config::NetworkInterface::custom(boost::asio::ip::make_address("fe80::1"));
  varied.observability.endpoint.port = 0;
  configs.push_back(varied);
  // Texts that need a block header, escapes or quotes of every kind.
  for (const std::string text :
       {" leading space\nsecond", "\nstarts with a break", "ends\n\n", "first\n  indented",
        "tab\tand\rreturn", "nel\u0085x", "line\u2028separator", "it's \"quoted\"", "- dash",
        "x: y", "ümlaut ✓", "!tag", "&anchor", "*alias", "%percent", "@at"}) {
    Config texts;
    texts.nats.client_name = text;
    texts.probe.name = text;
    configs.push_back(texts);
  }
  Config credentials;
  credentials.nats.authentication = tarnwick::config::CredentialsFile{"/etc/creds file"};
  configs.push_back(credentials);

  const testing::TempDir dir;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string yaml = rendered(configs[i], ConfigFormat::Yaml);
    const auto file = dir.write("config" + std::to_string(i) + ".yaml", yaml);
    tarnwick::config::Cli cli;
    cli.config = file;
    auto loaded = tarnwick::config::load_config(cli);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display() << "\n" << yaml;
    EXPECT_EQ(*loaded, configs[i]) << yaml;
  }
}

}  // namespace

}  // namespace tarnwick::config
