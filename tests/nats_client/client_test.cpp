// The client handle against a real nats-server: subscriptions, publishing with headers,
// replies, the maximum payload, the connection state and stream publication.

#include "nats_client/client.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "nats_client/connection.h"
#include "nats_client/on_connection_event.h"
#include "probe/core_peer.h"
#include "qmk_logger/capture.h"
#include "support/nats_server.h"

namespace tarnwick::nats_client {
namespace {

using tarnwick::testing::NatsServer;
using tarnwick::testing::NatsServerOptions;
using namespace testing;

NatsServerOptions jetstream_options() {
  NatsServerOptions options;
  options.jetstream = true;
  options.streams = {{"JOBDATA", {"jobs.data.>"}}};
  return options;
}

// One server with a stream for the whole suite; each test has its own connection.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new NatsServer(jetstream_options()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    auto made = connect_now(config_for(server_->url()));
    ASSERT_TRUE(made) << made.error().debug();
    nats_.emplace(std::move(*made));
    ASSERT_TRUE(eventually([&] { return nats_->client.is_connected(); }));
  }

  Client& client() { return nats_->client; }

  static NatsServer* server_;
  std::optional<NatsClient> nats_;
};

NatsServer* ClientTest::server_ = nullptr;

TEST_F(ClientTest, PublishAndSubscribeWithHeaders) {
  auto subscription = subscribe_now(client(), "probe.1.info.>");
  ASSERT_TRUE(subscription) << subscription.error().debug();
  EXPECT_EQ(subscription->subject(), "probe.1.info.>");
  // The subscription reaches the server before the message does: both go out in order.
  const Headers headers = {
      {"traceparent", "00-abc-def-01"}, {"X-Multi", "one"}, {"X-Multi", "two"}};
  const std::string payload("\0binary\xff", 8);
  ASSERT_TRUE(client().publish("probe.1.info.modules.a", headers, payload));
  auto message = receive(*subscription);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->subject, "probe.1.info.modules.a");
  EXPECT_EQ(message->reply, "");
  EXPECT_EQ(message->payload, payload);
  Headers received = message->headers;
  std::sort(received.begin(), received.end());
  Headers sent = headers;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(received, sent);

  // Without headers, and several in a row: they come in order.
  for (const std::string body : {"a", "b", "c"}) {
    ASSERT_TRUE(client().publish("probe.1.info.x", {}, body));
  }
  for (const std::string body : {"a", "b", "c"}) {
    auto next = receive(*subscription);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->payload, body);
    EXPECT_TRUE(next->headers.empty());
  }
  EXPECT_FALSE(subscription->try_next());
  EXPECT_FALSE(subscription->ended());
}

// The library cannot carry a header with an empty value (the receiver reads the next header
// line as its value, or refuses the whole block): such a header is left out, the others arrive
// whole, wherever it stands.
TEST_F(ClientTest, AHeaderWithAnEmptyValueIsLeftOutAndSpoilsNoOther) {
  auto subscription = subscribe_now(client(), "probe.1.empty");
  ASSERT_TRUE(subscription) << subscription.error().debug();
  const Headers first = {{"tracestate", ""}, {"traceparent", "00-abc-def-01"}};
  const Headers last = {{"traceparent", "00-abc-def-01"}, {"tracestate", ""}};
  for (const Headers& headers : {first, last}) {
    ASSERT_TRUE(client().publish("probe.1.empty", headers, "x"));
    auto message = receive(*subscription);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->headers, (Headers{{"traceparent", "00-abc-def-01"}}));
  }
}

TEST_F(ClientTest, InvalidSubjectsAreRefused) {
  auto subscribed = subscribe_now(client(), "");
  ASSERT_FALSE(subscribed);
  EXPECT_FALSE(subscribed.error().text.empty());
  EXPECT_FALSE(client().publish("", {}, "x"));
}

TEST_F(ClientTest, RespondGoesToTheReplySubject) {
  auto requests = subscribe_now(client(), "probe.2.info");
  ASSERT_TRUE(requests);
  auto replies = subscribe_now(client(), "_INBOX.test.>");
  ASSERT_TRUE(replies);
  // A request as the core sends it: a message with a reply subject.
  Message request{"probe.2.info", "_INBOX.test.42", {}, "ask"};
  ASSERT_TRUE(client().respond(request, {{"status", "ok"}}, "answer"));
  auto reply = receive(*replies);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "_INBOX.test.42");
  EXPECT_EQ(reply->payload, "answer");
  EXPECT_EQ(reply->headers, (Headers{{"status", "ok"}}));

  Message no_reply{"probe.2.info", "", {}, "fire and forget"};
  auto refused = client().respond(no_reply, {}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the request has no reply subject");
}

TEST_F(ClientTest, NextWaitsForTheMessage) {
  auto subscription = subscribe_now(client(), "probe.3.jobs.*.create");
  ASSERT_TRUE(subscription);
  Client publisher = client();  // a copy shares the connection
  auto received = runtime::testing::run(
      [](Subscription& sub, Client pub) -> boost::asio::awaitable<std::optional<Message>> {
        if (!pub.publish("probe.3.jobs.9.create", {}, "job")) co_return std::nullopt;
        std::optional<Message> message = co_await sub.next();
        co_return message;
      }(*subscription, publisher),
      /*slim=*/false);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->payload, "job");
}

TEST_F(ClientTest, JetStreamPublishIsAcknowledged) {
  auto acked = runtime::testing::run(
      client().jetstream_publish("jobs.data.1", {{"traceparent", "00-1-2-01"}}, "batch"));
  EXPECT_TRUE(acked) << acked.error().debug();
}

// A wait given up before its answer (at a reconnection or a stop) leaves nothing behind: the
// late acknowledgement reaches nobody, and the next send's handle, a select source, is made
// ready by its own.
TEST_F(ClientTest, AStreamSendWhoseWaitIsDroppedLeavesTheNextItsOwnAnswer) {
  auto acked = runtime::testing::run(
      [](Client c) -> boost::asio::awaitable<std::expected<void, Error>> {
        auto executor = co_await boost::asio::this_coro::executor;
        {
          auto dropped = c.jetstream_send(executor, "jobs.data.2", {}, "first");
          if (!dropped) co_return std::unexpected(dropped.error());
        }
        auto sent = c.jetstream_send(executor, "jobs.data.3", {}, "second");
        if (!sent) co_return std::unexpected(sent.error());
        const runtime::DoorbellPtr bell = runtime::make_doorbell();
        sent->attach(bell);
        while (!sent->ready()) co_await bell->wait();
        std::expected<void, Error> outcome = *sent->take();
        co_return outcome;
      }(client()),
      /*slim=*/false);
  EXPECT_TRUE(acked) << acked.error().debug();
}

// A publication made to follow another leaves the moment that one is acknowledged, and never
// when that one is refused or given up first, or when its own handle is dropped first. The test
// plays the stream itself, so that it decides when and how the first is answered.
TEST_F(ClientTest, AFollowingPublicationLeavesOnlyAtTheAcknowledgementOfTheOneBefore) {
  enum class End { Acknowledged, Refused, GivenUp, FollowerDropped };
  struct Case {
    const char* name;
    End end;
    bool leaves;
  };
  const Case cases[] = {
      {"the first is acknowledged", End::Acknowledged, true},
      {"the first is refused", End::Refused, false},
      {"the first is given up before its answer", End::GivenUp, false},
      {"the follower's handle is dropped first", End::FollowerDropped, false},
  };
  constexpr const char* kAck = R"({"stream":"MANUAL","seq":1})";
  constexpr const char* kRefusal =
      R"({"error":{"code":503,"err_code":10077,"description":"refused"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream_side = subscribe_now(client(), "jobs.manual.>");
    ASSERT_TRUE(stream_side);
    struct Seen {
      bool first_arrived = false;
      std::optional<std::expected<void, Error>> first;
      bool second_arrived = false;
      std::optional<std::expected<void, Error>> second;
    };
    const Seen seen = runtime::testing::run(
        [](Client client, Subscription& side, End end) -> boost::asio::awaitable<Seen> {
          Seen out;
          auto executor = co_await boost::asio::this_coro::executor;
          std::optional<StreamAck> first;
          std::optional<StreamAck> second;
          if (auto sent = client.jetstream_send(executor, "jobs.manual.first", {}, "first")) {
            first.emplace(std::move(*sent));
          } else {
            co_return out;
          }
          if (auto made = client.jetstream_send_after(*first, executor, "jobs.manual.second", {},
                                                      "second")) {
            second.emplace(std::move(*made));
          } else {
            co_return out;
          }
          std::optional<Message> request = co_await next_within(side);
          out.first_arrived = request && request->payload == "first";
          if (!out.first_arrived) co_return out;
          if (end == End::GivenUp) first.reset();
          if (end == End::FollowerDropped) second.reset();
          (void)client.respond(*request, {}, end == End::Refused ? kRefusal : kAck);
          const runtime::DoorbellPtr bell = runtime::make_doorbell();
          if (first) {
            first->attach(bell);
            while (!first->ready()) co_await bell->wait();
            out.first = first->take();
          }
          std::optional<Message> next = co_await next_within(side, std::chrono::milliseconds(300));
          out.second_arrived = next && next->payload == "second";
          if (out.second_arrived) {
            (void)client.respond(*next, {}, kAck);
            second->restart_limit();
            second->attach(bell);
            while (!second->ready()) co_await bell->wait();
            out.second = second->take();
          }
          co_return out;
        }(client(), *stream_side, c.end),
        /*slim=*/false);
    ASSERT_TRUE(seen.first_arrived);
    if (c.end != End::GivenUp) {
      ASSERT_TRUE(seen.first.has_value());
      EXPECT_EQ(seen.first->has_value(), c.end != End::Refused);
    }
    EXPECT_EQ(seen.second_arrived, c.leaves);
    if (c.leaves) {
      ASSERT_TRUE(seen.second.has_value());
      EXPECT_TRUE(seen.second->has_value()) << seen.second->error().debug();
    }
  }
}

TEST_F(ClientTest, JetStreamPublishFailsWithoutAStream) {
  auto failed = runtime::testing::run(client().jetstream_publish("nobody.listens", {}, "batch"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text.empty());
}

TEST_F(ClientTest, JetStreamPublishFailsWithoutAcknowledgement) {
  // Someone takes the message, but nobody acknowledges it: the wait ends after 5 s.
  auto silent = subscribe_now(client(), "jobs.silent");
  ASSERT_TRUE(silent);
  auto failed = runtime::testing::run(client().jetstream_publish("jobs.silent", {}, "batch"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, NATS_TIMEOUT) << failed.error().debug();
  EXPECT_TRUE(receive(*silent));
}

TEST_F(ClientTest, FullSubscriptionQueueReportsASlowConsumer) {
  qmk_logger::testing::Capture capture;
  auto subscription = subscribe_now(client(), "probe.flood");
  ASSERT_TRUE(subscription);
  const std::size_t sent = detail::kSubscriptionCapacity + 100;
  for (std::size_t i = 0; i < sent; ++i) ASSERT_TRUE(client().publish("probe.flood", {}, "x"));
  ASSERT_TRUE(capture.wait_for(qmk_logger::Level::Debug, kLogTarget, "Detected slow consumer"));
  for (const auto& e : capture.events()) {
    if (e.message == "Detected slow consumer") {
      EXPECT_EQ(e.field("subscription_id"), std::to_string(subscription->id()));
    }
  }
  EXPECT_TRUE(eventually([&] { return nats_->events.current().kind == EventKind::SlowConsumer; }));
  // The queued messages are still there to take.
  EXPECT_TRUE(subscription->try_next());
}

// Large messages fill a queue by bytes long before its count: 96 of nearly 1 MiB each, while
// nobody takes any, leave at most 64 MiB queued; once taken, the room is there again.
TEST_F(ClientTest, AQueueFullByBytesReportsASlowConsumerAndFreesTheRoomWhenTaken) {
  qmk_logger::testing::Capture capture;
  auto subscription = subscribe_now(client(), "probe.large");
  ASSERT_TRUE(subscription);
  const std::string payload(1000 * 1000, 'x');
  const std::size_t per_message = detail::message_bytes(Message{"probe.large", "", {}, payload});
  const std::size_t fits = detail::kSubscriptionByteLimit / per_message;
  // From a connection of its own that waits for the server after each message: one connection
  // writing this much at full speed to itself is cut off by the server.
  probe::testing::CorePeer sender(server_->url());
  for (int i = 0; i < 96; ++i) sender.send("probe.large", "", {}, payload);
  ASSERT_TRUE(capture.wait_for(qmk_logger::Level::Debug, kLogTarget, "Detected slow consumer"));
  // A small marker still fits in what is left; behind it, everything sent has been delivered.
  sender.send("probe.large", "", {}, "marker");
  // Nothing is taken before the library has handed over all of it (taking frees room, and a
  // message delivered late would then be kept): the server has it all, the rest is local.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::size_t kept = 0;
  bool marker = false;
  while (auto message = receive(*subscription, std::chrono::seconds(2))) {
    if (message->payload == "marker") {
      marker = true;
      break;
    }
    ++kept;
  }
  EXPECT_EQ(kept, fits);
  EXPECT_TRUE(marker);
  // Taken, the queue has room for as much again.
  for (std::size_t i = 0; i < fits; ++i) sender.send("probe.large", "", {}, payload);
  std::size_t again = 0;
  while (receive(*subscription, std::chrono::seconds(2))) ++again;
  EXPECT_EQ(again, fits);
}

TEST_F(ClientTest, MaxPayloadOfTheServer) {
  EXPECT_EQ(client().max_payload(), 1024u * 1024u);  // the server's default
}

TEST(Client, MaxPayloadOfASmallServer) {
  NatsServerOptions options;
  options.max_payload = 2048;
  NatsServer server(options);
  auto nats = connect_now(config_for(server.url()));
  ASSERT_TRUE(nats);
  ASSERT_TRUE(eventually([&] { return nats->client.is_connected(); }));
  EXPECT_EQ(nats->client.max_payload(), 2048u);
}

TEST(Client, NotConnectedWhileTheServerIsDown) {
  NatsServer server;
  auto nats = connect_now(config_for(server.url()));
  ASSERT_TRUE(nats);
  ASSERT_TRUE(eventually([&] { return nats->client.is_connected(); }));
  server.stop();
  EXPECT_TRUE(eventually([&] { return !nats->client.is_connected(); }));
  // Publishing while reconnecting is buffered by the client, not refused.
  EXPECT_TRUE(nats->client.publish("probe.x", {}, "later"));
  server.start();
  EXPECT_TRUE(eventually([&] { return nats->client.is_connected(); }));
}

TEST(Client, HandleWithoutConnection) {
  Client client;
  EXPECT_FALSE(client.is_connected());
  EXPECT_EQ(client.max_payload(), 0u);
  EXPECT_FALSE(client.publish("a", {}, "b"));
  auto subscribed = subscribe_now(client, "a");
  EXPECT_FALSE(subscribed);
}

}  // namespace
}  // namespace tarnwick::nats_client
