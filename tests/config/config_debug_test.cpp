#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>

#include "config/config.h"

namespace tarnwick::config {

namespace {

namespace tc = tarnwick::config;

TEST(ConfigDebug, DefaultConfiguration) {
  // The comparison covers the full string, so adding, renaming or reordering a printed field
  // breaks it, as does a changed default. The default access key, user and password are empty and
  // still print as redacted, so the dump does not tell whether a secret is set.
  EXPECT_EQ(
      tc::Config::defaults().debug(),
      "Config { probe: Config { id: 00000000-0000-0000-0000-000000000000, access_key: "
      "\"<redacted>\", name: \"tarnwick-node\", max_scheduling_delay: 300s, heartbeat_interval: "
      "30s, channel_capacity: None }, nats: Config { url: Url { scheme: \"tls\", username: \"\", "
      "password: None, host: Some(\"localhost\"), port: Some(23561), path: \"\", query: None, "
      "fragment: None }, authentication: UserPassword { user: \"<redacted>\", password: "
      "\"<redacted>\" }, request_timeout: 15s, server_ca: None, client_name: \"tarnwick\" }, "
      "momo: Config { dir: \"MonitoringModules/\", timeout: 1200s, channel_size: 1024 }, "
      "scheduler: Config { channel_size: 1024 }, logging: Config { console: Config { level: "
      "Info, without_time: true }, global_filter: None, file: None, otel: Config { enabled: "
      "false }, journald: Config { level: Off, field_prefix: Some(\"TARNWICK\") } }, "
      "job_data_publisher: Config { channel_size: 1000000, maximum_messages_per_pack: 1000, "
      "retry_publication_delay: 5s }, fastlane_publisher: Config { channel_size: 10000, "
      "maximum_messages_per_pack: 1000, retry_publication_delay: 5s }, observability: Config { "
      "enable_endpoint: true, endpoint: Endpoint { interface: Localhost, port: 23562 }, "
      "process_check_interval: 10s } }");
}

TEST(ConfigDebug, SecretsAreRedactedAndSlimIsLeftOut) {
  tc::Config config;
  config.probe.access_key = "key-6b1f";
  config.probe.slim = true;
  config.probe.channel_capacity = 7;
  config.nats.authentication = tc::UserPassword{"alice-user", "pw-91c2"};
  // The parse result is dereferenced unchecked, so this literal has to stay a valid URL. It
  // carries a password of its own, which must be hidden separately from the authentication record,
  // while its user name bob stays visible.
  config.nats.url = *tc::parse_nats_url("nats://bob:urlpw-55@h:1");
  std::string text = config.debug();
  for (const char* secret : {"key-6b1f", "alice-user", "pw-91c2", "urlpw-55"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // slim was set to true above, so its absence means the field is left out whatever its value, not
  // just when it is false.
  EXPECT_EQ(text.find("slim"), std::string::npos);
  EXPECT_NE(text.find("channel_capacity: Some(7)"), std::string::npos);
  EXPECT_NE(text.find("username: \"bob\""), std::string::npos);

  // The dump is a snapshot and has to be taken again after the change. The kind of authentication
  // stays readable; only the seed is replaced.
  config.nats.authentication = tc::NKey{"SUAMYSEED"};
  text = config.debug();
  EXPECT_EQ(text.find("SUAMYSEED"), std::string::npos);
  EXPECT_NE(text.find("authentication: NKey { nkey: \"<redacted>\" }"), std::string::npos);

  config.nats.authentication = tc::CredentialsFile{"/etc/nats/\"probe\".creds"};
  // A credentials path is not treated as a secret. Its inner quotes come out with a backslash
  // before them, so the printed value keeps clear ends.
  EXPECT_NE(config.debug().find(
                "authentication: CredentialsFile { path: \"/etc/nats/\\\"probe\\\".creds\" }"),
            std::string::npos);
}

TEST(ConfigDebug, RecordsShowTheirValues) {
  tc::Config config;
  config.probe.id = boost::uuids::string_generator()("5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34");
  // Filled by position: 5 is max_size and 2 is max_files_kept, as the expected text below shows.
  config.logging.file = qmk_logger::FileConfig{qmk_logger::Level::Debug, "/var/log", 5, 2};
  config.logging.global_filter = "info";
  config.observability.endpoint.interface =
      tc::NetworkInterface::custom(boost::asio::ip::make_address("10.1.2.3"));
  config.nats.server_ca = "/ca.pem";
  std::string text = config.debug();
  EXPECT_NE(text.find("id: 5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34,"), std::string::npos);
  EXPECT_NE(text.find("file: Some(Config { level: Debug, directory: \"/var/log\", max_size: 5, "
                      "max_files_kept: 2 })"),
            std::string::npos);
  EXPECT_NE(text.find("global_filter: Some(\"info\")"), std::string::npos);
  EXPECT_NE(text.find("interface: Custom(10.1.2.3)"), std::string::npos);
  EXPECT_NE(text.find("server_ca: Some(\"/ca.pem\")"), std::string::npos);
}

TEST(ConfigDefaults, Values) {
  const tc::Config config = tc::Config::defaults();
  EXPECT_TRUE(config.probe.id.is_nil());
  EXPECT_EQ(config.probe.access_key, "");
  // Default authentication is a user and password pair with both parts empty, not an absent value.
  EXPECT_EQ(config.nats.authentication, tc::Authentication(tc::UserPassword{"", ""}));
  EXPECT_EQ(config.nats.url.text(), "tls://localhost:23561");
  EXPECT_EQ(config.logging.console.level, qmk_logger::Level::Info);
  EXPECT_TRUE(config.logging.console.without_time);
  EXPECT_EQ(config.logging.journald.field_prefix, std::optional<std::string>("TARNWICK"));
  EXPECT_EQ(config.job_data_publisher.channel_size, 1000000u);
  EXPECT_EQ(config.fastlane_publisher.channel_size, 10000u);
  EXPECT_EQ(config.observability.endpoint.interface.bind_address().to_string(), "127.0.0.1");
  EXPECT_EQ(tc::NetworkInterface::all_interfaces().bind_address().to_string(), "0.0.0.0");
}

}  // namespace

}  // namespace tarnwick::config
