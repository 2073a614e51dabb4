/*
 * Logs the start-up lines for a configuration holding credentials and checks that the settings
 * line equals the configuration's debug text with the credentials left out.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "qmk_logger/capture.h"
#include "qmk_logger/start_up.h"

namespace tarnwick::qmk_logger {
namespace {

// Fails the build, not the test run, if Config stops meeting DebugForm.
static_assert(DebugForm<tarnwick::config::Config>);

TEST(StartUpConfig, SettingsLineShowsTheConfigurationWithSecretsHidden) {
  tarnwick::config::Config config;
  config.probe.access_key = "access-key-value";
  config.nats.authentication = tarnwick::config::UserPassword{"nats-user", "nats-password-value"};
  testing::Capture capture;
  log_start_up(config, "tarnwick", "3.6.1");
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  // The settings line is expected to be the last one logged.
  const std::string& line = events.back().message;
  EXPECT_EQ(line, "With settings: " + config.debug());
  EXPECT_NE(line.find("<redacted>"), std::string::npos);
  for (const char* secret : {"access-key-value", "nats-user", "nats-password-value"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tarnwick::qmk_logger
