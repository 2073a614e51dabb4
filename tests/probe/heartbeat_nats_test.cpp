// The heartbeat against a real nats-server: it publishes while connected, skips while the
// server is away, and publishes again once the connection is back.

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "core_peer.h"
#include "nats_client/helpers.h"
#include "probe/heartbeat.h"
#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"
#include "support/nats_server.h"

namespace tarnwick::probe {
namespace {

using namespace std::chrono_literals;
using probe::testing::CorePeer;
using qmk_logger::Level;
using namespace tarnwick::nats_client::testing;

const boost::uuids::uuid kProbeId =
    boost::uuids::string_generator()("4f0e1d2c-3b4a-4958-8776-655443322110");
const boost::uuids::uuid kInstanceId =
    boost::uuids::string_generator()("9f3b2c1d-0a4e-4b5f-8c6d-7e8f90a1b2c3");

TEST(HeartbeatNats, PublishesWhileConnectedAndSkipsWhileAway) {
  qmk_logger::testing::Capture capture;
  tarnwick::testing::NatsServer server;
  auto made = connect_now(config_for(server.url()));
  ASSERT_TRUE(made) << made.error().debug();
  tarnwick::nats_client::Client client = made->client;
  ASSERT_TRUE(eventually([&] { return client.is_connected(); }));
  CorePeer core(server.url());
  natsSubscription* beats = core.subscribe("probe.4f0e1d2c3b4a49588776655443322110.heartbeat");

  runtime::ManualClock clock;
  Heartbeat heartbeat(30s, kProbeId, kInstanceId, client, clock);
  const std::string payload = encode_heartbeat_payload(kInstanceId);

  // The first tick is due at once, and every beat carries the same bytes.
  ASSERT_TRUE(heartbeat.ready());
  heartbeat.beat();
  auto first = CorePeer::next(beats);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, payload);
  EXPECT_TRUE(first->headers.empty());  // no telemetry output in this process
  clock.advance(30s);
  ASSERT_TRUE(heartbeat.ready());
  heartbeat.beat();
  auto second = CorePeer::next(beats);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload, payload);
  EXPECT_EQ(capture.count(Level::Trace, "probe::heartbeat", "Skipping heartbeat publication"), 0u);

  // Server away: each tick logs both lines and publishes nothing.
  server.stop();
  ASSERT_TRUE(eventually([&] { return !client.is_connected(); }));
  for (int tick = 0; tick < 3; ++tick) {
    clock.advance(30s);
    ASSERT_TRUE(heartbeat.ready());
    heartbeat.beat();
  }
  EXPECT_EQ(capture.count(Level::Trace, "probe::heartbeat", "heartbeat publication"), 5u);
  EXPECT_EQ(capture.count(Level::Trace, "probe::heartbeat", "Skipping heartbeat publication"), 3u);

  // Back: the next tick publishes again. The core's own subscription comes back on its own
  // reconnection, so beat until one arrives.
  server.start();
  ASSERT_TRUE(eventually([&] { return client.is_connected() && core.connected(); }));
  std::optional<probe::testing::Received> again;
  for (int tick = 0; tick < 100 && !again; ++tick) {
    clock.advance(30s);
    heartbeat.beat();
    again = CorePeer::next(beats, 300ms);
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload, payload);
  EXPECT_EQ(capture.count(Level::Trace, "probe::heartbeat", "Skipping heartbeat publication"), 3u);
  EXPECT_FALSE(
      capture.contains(Level::Error, "probe::heartbeat", "Publish heartbeat to NATS failed"));
}

// A publication the client refuses (here: a payload above the server's limit) is logged with
// the client's error, and the next tick tries again.
TEST(HeartbeatNats, ARefusedPublicationIsLoggedWithTheError) {
  qmk_logger::testing::Capture capture;
  tarnwick::testing::NatsServerOptions options;
  options.max_payload = 16;
  tarnwick::testing::NatsServer server(options);
  auto made = connect_now(config_for(server.url()));
  ASSERT_TRUE(made) << made.error().debug();
  tarnwick::nats_client::Client client = made->client;
  ASSERT_TRUE(eventually([&] { return client.is_connected() && client.max_payload() == 16; }));

  runtime::ManualClock clock;
  Heartbeat heartbeat(30s, kProbeId, kInstanceId, client, clock);
  ASSERT_GT(heartbeat.payload().size(), 16u);
  for (int tick = 0; tick < 2; ++tick) {
    if (tick > 0) clock.advance(30s);
    ASSERT_TRUE(heartbeat.ready());
    heartbeat.beat();
  }

  std::vector<qmk_logger::testing::CapturedEvent> failures;
  for (const auto& event : capture.events()) {
    if (event.message == "Publish heartbeat to NATS failed") failures.push_back(event);
  }
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_EQ(failure.level, Level::Error);
    EXPECT_EQ(failure.target, "probe::heartbeat");
    const auto error = failure.field("error");
    ASSERT_TRUE(error.has_value()) << failure.text;
    EXPECT_NE(error->find("ayload"), std::string::npos) << *error;
  }
  EXPECT_EQ(capture.count(Level::Trace, "probe::heartbeat", "Skipping heartbeat publication"), 0u);
}

}  // namespace
}  // namespace tarnwick::probe
