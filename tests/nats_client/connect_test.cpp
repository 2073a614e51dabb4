// The connection against a real nats-server: each login kind, TLS, a server that is not there
// yet, one that goes away and comes back, and the credentials-file errors.

#include "nats_client/connect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "helpers.h"
#include "nats_client/connection.h"
#include "nats_client/on_connection_event.h"
#include "qmk_logger/capture.h"
#include "support/nats_server.h"

namespace tarnwick::nats_client {
namespace {

using qmk_logger::Level;
using qmk_logger::testing::Capture;
using qmk_logger::testing::CapturedEvent;
using tarnwick::testing::NatsServer;
using tarnwick::testing::NatsServerOptions;
using namespace testing;

NatsServerOptions with_user(std::string user, std::string password) {
  NatsServerOptions options;
  options.user = std::move(user);
  options.password = std::move(password);
  return options;
}

bool is_connected_event(const NatsClient& nats) {
  return nats.events.current().kind == EventKind::Connected;
}

bool established(const Capture& capture) {
  return capture.wait_for(Level::Info, kLogTarget, "Established connection");
}

TEST(Connect, EachLoginKindConnects) {
  const tarnwick::testing::NkeyUser nkey_user = tarnwick::testing::make_nkey_user();
  NatsServerOptions options = with_user("probe", "s3cret");
  options.nkeys = {nkey_user.public_key};
  NatsServer server(options);
  struct Case {
    std::string name;
    config::Authentication authentication;
  };
  const Case cases[] = {
      {"user and password", config::UserPassword{"probe", "s3cret"}},
      {"nkey seed", config::NKey{nkey_user.seed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    auto nats = connect_now(config_for(server.url(), c.authentication));
    ASSERT_TRUE(nats) << nats.error().debug();
    EXPECT_TRUE(established(capture));
    EXPECT_TRUE(eventually([&] { return nats->client.is_connected(); }));
    EXPECT_TRUE(eventually([&] { return is_connected_event(*nats); }));
    const auto line = capture.events();
    const auto found = std::find_if(line.begin(), line.end(), [](const CapturedEvent& e) {
      return e.message == "Established connection";
    });
    ASSERT_NE(found, line.end());
    EXPECT_EQ(found->field("nats_server"), "\"" + server.url() + "\"");
  }
}

TEST(Connect, RefusedLoginNeverConnectsButConnectSucceeds) {
  const tarnwick::testing::NkeyUser known = tarnwick::testing::make_nkey_user();
  const tarnwick::testing::NkeyUser stranger = tarnwick::testing::make_nkey_user();
  NatsServerOptions options = with_user("probe", "s3cret");
  options.nkeys = {known.public_key};
  NatsServer server(options);
  struct Case {
    std::string name;
    config::Authentication authentication;
  };
  const Case cases[] = {
      {"wrong password", config::UserPassword{"probe", "wrong"}},
      {"unknown nkey", config::NKey{stranger.seed}},
      // A seed is not judged when connecting is set up; it fails each attempt instead.
      {"no seed at all", config::NKey{"wrong"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    auto nats = connect_now(config_for(server.url(), c.authentication));
    ASSERT_TRUE(nats) << nats.error().debug();
    // The client's own report of the refused login is logged.
    EXPECT_TRUE(capture.wait_for(Level::Error, kLogTarget, "Client error"));
    EXPECT_TRUE(capture.wait_for(Level::Error, kLogTarget, "Connection closed"));
    EXPECT_FALSE(nats->client.is_connected());
    EXPECT_NE(nats->events.current().kind, EventKind::Connected);
    EXPECT_FALSE(capture.contains(Level::Info, kLogTarget, "Established connection"));
    for (const CapturedEvent& e : capture.events()) {
      EXPECT_EQ(e.text.find("wrong"), std::string::npos) << e.text;
    }
  }
}

// A login refused from the start: the lines say what the server said, not only that no server
// was available, and never show the password.
TEST(Connect, ARefusedLoginIsLoggedWithTheServersOwnText) {
  NatsServer server(with_user("probe", "s3cret"));
  Capture capture;
  auto nats = connect_now(config_for(server.url(), config::UserPassword{"probe", "wrongPassw0rd"}));
  ASSERT_TRUE(nats) << nats.error().debug();
  EXPECT_TRUE(capture.wait_for(
      [](const CapturedEvent& e) {
        const auto error = e.field("error");
        return e.level == Level::Error && error &&
               error->find("Authorization Violation") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << [&] {
           std::string all;
           for (const CapturedEvent& e : capture.events()) all += e.text + "\n";
           return all;
         }();
  for (const CapturedEvent& e : capture.events()) {
    EXPECT_EQ(e.text.find("wrongPassw0rd"), std::string::npos) << e.text;
  }
  EXPECT_FALSE(nats->client.is_connected());
}

TEST(Connect, RefusedPublicationIsAServerError) {
  NatsServerOptions options = with_user("probe", "s3cret");
  options.publish_allow = {"allowed.>"};
  NatsServer server(options);
  Capture capture;
  auto nats = connect_now(config_for(server.url(), config::UserPassword{"probe", "s3cret"}));
  ASSERT_TRUE(nats) << nats.error().debug();
  ASSERT_TRUE(established(capture));
  ASSERT_TRUE(nats->client.publish("denied.subject", {}, "x"));
  ASSERT_TRUE(capture.wait_for(Level::Error, kLogTarget, "Server error"));
  for (const CapturedEvent& e : capture.events()) {
    if (e.message == "Server error") {
      ASSERT_TRUE(e.field("error"));
      EXPECT_NE(e.field("error")->find("denied.subject"), std::string::npos) << e.text;
    }
  }
  // Logged first, then stored.
  EXPECT_TRUE(eventually([&] { return nats->events.current().kind == EventKind::ServerError; }));
  // The connection itself stays.
  EXPECT_TRUE(nats->client.is_connected());
}

TEST(ConnectUrl, DefaultPortAndNoCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://core.example", "nats://core.example:23561"},
      {"core.example:4222", "tls://core.example:4222"},
      {"tls://probe:secret@10.0.0.5:4443/path?q=1", "tls://10.0.0.5:4443"},
      {"nats://[::1]", "nats://[::1]:23561"},
  };
  for (const auto& [configured, connected] : cases) {
    SCOPED_TRACE(configured);
    auto url = config::parse_nats_url(configured);
    ASSERT_TRUE(url);
    EXPECT_EQ(detail::connect_url(*url), connected);
  }
}

TEST(Connect, RefusedLoginIsRetriedUntilTheServerTakesIt) {
  NatsServer server(with_user("probe", "old"));
  Capture capture;
  auto nats = connect_now(config_for(server.url(), config::UserPassword{"probe", "new"}));
  ASSERT_TRUE(nats) << nats.error().debug();
  // The client library gives up on a refused login; the client opens the connection again.
  ASSERT_TRUE(capture.wait_for(Level::Error, kLogTarget, "Connection closed"));
  auto subscription = subscribe_now(nats->client, "probe.later");
  ASSERT_TRUE(subscription) << subscription.error().debug();
  ASSERT_TRUE(capture.wait_for(
      [](const CapturedEvent& e) { return e.message == "Connection closed" && e.line > 0; }));
  EXPECT_FALSE(capture.contains(Level::Info, kLogTarget, "Established connection"));

  server.restart(with_user("probe", "new"));
  ASSERT_TRUE(established(capture));
  EXPECT_TRUE(eventually([&] { return nats->client.is_connected(); }));
  // The subscription made meanwhile is served by the new connection.
  ASSERT_TRUE(nats->client.publish("probe.later", {}, "found you"));
  auto message = receive(*subscription);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "found you");
}

TEST(Connect, ManySubscriptionsOutliveRepeatedRefusals) {
  // Each connection opened anew makes every subscription again while the library is about to
  // give up on it: some of them are taken by the closing connection half made.
  NatsServer server(with_user("probe", "old"));
  Capture capture;
  auto nats = connect_now(config_for(server.url(), config::UserPassword{"probe", "new"}));
  ASSERT_TRUE(nats) << nats.error().debug();
  constexpr int kSubscriptions = 200;
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < kSubscriptions; ++i) {
    auto subscription = subscribe_now(nats->client, "probe.many." + std::to_string(i));
    ASSERT_TRUE(subscription) << subscription.error().debug();
    subscriptions.push_back(std::move(*subscription));
  }
  // Refused by a connection the library gave up on, or by an attempt of the client's own.
  auto refusal_count = [&] {
    const auto events = capture.events();
    return std::count_if(events.begin(), events.end(), [](const CapturedEvent& e) {
      return e.message == "Connection closed" || e.message == "Client error";
    });
  };
  ASSERT_TRUE(eventually([&] { return refusal_count() >= 4; }));

  server.restart(with_user("probe", "new"));
  // The connection is reported once every subscription is in place again.
  ASSERT_TRUE(established(capture));
  for (int i = 0; i < kSubscriptions; ++i) {
    const std::string subject = "probe.many." + std::to_string(i);
    ASSERT_TRUE(nats->client.publish(subject, {}, subject));
  }
  for (int i = 0; i < kSubscriptions; ++i) {
    auto message = receive(subscriptions[i]);
    ASSERT_TRUE(message) << i;
    EXPECT_EQ(message->payload, "probe.many." + std::to_string(i));
  }
}

TEST(Connect, NoServerYetReturnsAtOnceAndConnectsLater) {
  NatsServer server;
  server.stop();
  Capture capture;
  auto nats = connect_now(config_for(server.url()));
  ASSERT_TRUE(nats) << nats.error().debug();
  EXPECT_FALSE(nats->client.is_connected());
  EXPECT_EQ(nats->events.current(), ConnectionEvent::disconnected());
  EXPECT_FALSE(capture.contains(Level::Info, kLogTarget, "Established connection"));

  server.start();
  EXPECT_TRUE(established(capture));
  EXPECT_TRUE(eventually([&] { return is_connected_event(*nats); }));
  EXPECT_TRUE(nats->client.is_connected());
}

TEST(Connect, ServerGoingAwayAndComingBack) {
  NatsServer server;
  Capture capture;
  auto nats = connect_now(config_for(server.url()));
  ASSERT_TRUE(nats) << nats.error().debug();
  ASSERT_TRUE(established(capture));
  auto subscription = subscribe_now(nats->client, "probe.survives");
  ASSERT_TRUE(subscription) << subscription.error().debug();

  server.stop();
  ASSERT_TRUE(capture.wait_for(Level::Warn, kLogTarget, "Lost connection"));
  EXPECT_TRUE(eventually([&] { return !nats->client.is_connected(); }));
  EXPECT_TRUE(eventually([&] { return !is_connected_event(*nats); }));
  capture.clear();

  server.start();
  ASSERT_TRUE(established(capture));
  EXPECT_TRUE(eventually([&] { return nats->client.is_connected(); }));
  EXPECT_TRUE(eventually([&] { return is_connected_event(*nats); }));
  // The subscription was made again on the new connection.
  ASSERT_TRUE(nats->client.publish("probe.survives", {}, "still here"));
  auto message = receive(*subscription);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "still here");
  for (const CapturedEvent& e : capture.events()) {
    if (e.message == "Established connection" || e.message == "Lost connection") {
      EXPECT_EQ(e.field("nats_server"), "\"" + server.url() + "\"");
    }
  }
}

// The client learns the cluster's other nodes from the node it is configured with; when that
// node goes, it moves to another, and the lines say which while still naming the configured one.
TEST(Connect, AfterAFailoverTheLinesNameTheServerTheConnectionIsOn) {
  tarnwick::testing::NatsCluster cluster({});
  Capture capture;
  auto nats = connect_now(config_for(cluster.url(0)));
  ASSERT_TRUE(nats) << nats.error().debug();
  ASSERT_TRUE(established(capture));
  auto connected_lines = [&] {
    std::vector<CapturedEvent> lines;
    for (const CapturedEvent& e : capture.events()) {
      if (e.message == "Established connection") lines.push_back(e);
    }
    return lines;
  };
  EXPECT_EQ(connected_lines().front().field("connected_server"), "\"" + cluster.url(0) + "\"");
  // The other nodes are known once the server has told of its routes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  cluster.node(0).stop();
  ASSERT_TRUE(eventually([&] { return connected_lines().size() >= 2; }));
  const CapturedEvent moved = connected_lines()[1];
  EXPECT_EQ(moved.field("nats_server"), "\"" + cluster.url(0) + "\"");
  const auto on = moved.field("connected_server");
  ASSERT_TRUE(on) << moved.text;
  EXPECT_TRUE(*on == "\"" + cluster.url(1) + "\"" || *on == "\"" + cluster.url(2) + "\"")
      << moved.text;
  for (const CapturedEvent& e : capture.events()) {
    if (e.message == "Lost connection") {
      EXPECT_EQ(e.field("nats_server"), "\"" + cluster.url(0) + "\"");
      EXPECT_EQ(e.field("connected_server"), "\"" + cluster.url(0) + "\"") << e.text;
    }
  }
}

TEST(Connect, TlsTrustsOnlyTheConfiguredCa) {
  NatsServerOptions options;
  options.tls = true;
  NatsServer server(options);
  {
    Capture capture;
    auto nats_config = config_for(server.url());
    nats_config.server_ca = server.ca_file();
    auto nats = connect_now(nats_config);
    ASSERT_TRUE(nats) << nats.error().debug();
    EXPECT_TRUE(established(capture));
    EXPECT_TRUE(eventually([&] { return nats->client.is_connected(); }));
  }
  {
    Capture capture;
    auto nats_config = config_for(server.url());
    nats_config.server_ca = server.other_ca_file();
    auto nats = connect_now(nats_config);
    ASSERT_TRUE(nats) << nats.error().debug();
    // The refused handshake is reported, and no connection ever comes.
    EXPECT_TRUE(capture.wait_for(
        [](const CapturedEvent& e) { return e.target == kLogTarget && e.level == Level::Error; }));
    EXPECT_FALSE(nats->client.is_connected());
    EXPECT_FALSE(capture.contains(Level::Info, kLogTarget, "Established connection"));
  }
}

TEST(Connect, TlsWithoutACaUsesTheSystemTrustStore) {
  NatsServerOptions options;
  options.tls = true;
  NatsServer server(options);
  {
    // The system store knows nothing of the test CA: the server is not trusted.
    Capture capture;
    auto nats = connect_now(config_for(server.url()));
    ASSERT_TRUE(nats) << nats.error().debug();
    EXPECT_TRUE(capture.wait_for(Level::Error, kLogTarget, "Connection closed"));
    EXPECT_FALSE(capture.contains(Level::Info, kLogTarget, "Established connection"));
  }
  {
    // OpenSSL's own variable points the system store at the test CA.
    ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    Capture capture;
    auto nats = connect_now(config_for(server.url()));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(nats) << nats.error().debug();
    EXPECT_TRUE(established(capture));
  }
}

TEST(Connect, LameDuckModeIsLogged) {
  NatsServer server;
  Capture capture;
  auto nats = connect_now(config_for(server.url()));
  ASSERT_TRUE(nats) << nats.error().debug();
  ASSERT_TRUE(established(capture));
  server.lame_duck();
  EXPECT_TRUE(capture.wait_for(Level::Debug, kLogTarget, "Entered 'Lame Duck' Mode"));
  EXPECT_TRUE(
      eventually([&] { return nats->events.current() == ConnectionEvent::lame_duck_mode(); }));
}

TEST(Connect, TlsUrlDemandsTlsOfAPlainServer) {
  NatsServer server;
  Capture capture;
  auto nats = connect_now(config_for("tls://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(nats) << nats.error().debug();
  EXPECT_TRUE(capture.wait_for(
      [](const CapturedEvent& e) { return e.target == kLogTarget && e.level == Level::Error; }));
  EXPECT_FALSE(nats->client.is_connected());
  EXPECT_FALSE(capture.contains(Level::Info, kLogTarget, "Established connection"));
}

TEST(Connect, CredentialsFileErrorsNameTheFile) {
  NatsServer server;
  const std::filesystem::path missing = server.dir() / "missing.creds";
  const std::filesystem::path empty = server.dir() / "empty.creds";
  std::ofstream(empty) << "nothing to see\n";
  struct Case {
    std::filesystem::path path;
    std::string text;
  };
  const Case cases[] = {
      {missing, "loading creds file '" + missing.string() + "': No such file or directory"},
      {empty, "loading creds file '" + empty.string() + "': no user JWT found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto nats = connect_now(config_for(server.url(), config::CredentialsFile{c.path}));
    ASSERT_FALSE(nats);
    EXPECT_EQ(nats.error().display(), c.text);
  }
}

TEST(Connect, CredentialsFileOfAnOperatorModeServer) {
  NatsServerOptions options;
  options.operator_mode = true;
  NatsServer server(options);
  const std::filesystem::path creds = server.write_user_creds("probe");
  Capture capture;
  auto nats = connect_now(config_for(server.url(), config::CredentialsFile{creds}));
  ASSERT_TRUE(nats) << nats.error().debug();
  EXPECT_TRUE(established(capture));
  EXPECT_TRUE(eventually([&] { return nats->client.is_connected(); }));
}

TEST(Connect, PasswordOfTheUrlNeverShows) {
  NatsServer server(with_user("probe", "hunter2"));
  Capture capture;
  auto nats =
      connect_now(config_for("nats://probe:hunter2@127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(nats) << nats.error().debug();
  ASSERT_TRUE(established(capture));
  server.stop();
  ASSERT_TRUE(capture.wait_for(Level::Warn, kLogTarget, "Lost connection"));
  for (const CapturedEvent& e : capture.events()) {
    EXPECT_EQ(e.text.find("hunter2"), std::string::npos) << e.text;
    if (e.target == kLogTarget && e.field("nats_server")) {
      EXPECT_EQ(*e.field("nats_server"),
                "\"nats://probe:<redacted>@127.0.0.1:" + std::to_string(server.port()) + "\"");
    }
  }
}

}  // namespace
}  // namespace tarnwick::nats_client
