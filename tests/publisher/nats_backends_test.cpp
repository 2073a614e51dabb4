// The two back ends and the whole packed publisher against a real nats-server: plain batches
// reach a subscriber, stream batches are acknowledged by a real stream, and failures, outages
// and a small server limit behave as the publisher promises.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nats_client/connect.h"
#include "protobuf_messages/next.h"
#include "publisher/byte_publisher.h"
#include "publisher/headers.h"
#include "publisher/jetstream_publisher.h"
#include "publisher/nats_publisher.h"
#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/timers.h"
#include "support/eventually.h"
#include "support/nats_server.h"

namespace tarnwick::publisher {
namespace {

using tarnwick::publisher_queue::PackedElement;

using namespace std::chrono;
using publisher::PackedBytesPublisher;
using qmk_logger::Level;
using tarnwick::nats_client::Client;
using tarnwick::nats_client::Message;
using tarnwick::nats_client::Subscription;
using tarnwick::testing::NatsServer;
using tarnwick::testing::NatsServerOptions;

constexpr auto kTimeout = seconds(30);
constexpr const char* kFastlane = "probe.0123456789abcdef0123456789abcdef.fastlane";
// Matches the stream's `probe.*.jobs.data`, where `*` stands for exactly one token, so what is
// published here is stored wherever that stream exists. The fastlane subject ends differently and
// stays outside the stream.
constexpr const char* kJobData = "probe.0123456789abcdef0123456789abcdef.jobs.data";
constexpr const char* kByteTarget = kTarget;

NatsServerOptions limited(std::uint64_t max_payload) {
  NatsServerOptions options;
  options.max_payload = max_payload;
  return options;
}

// With `job_data_stream` false the server runs JetStream but has no stream for the job-data
// subject, which is how the tests get a publication that nobody acknowledges.
NatsServerOptions with_jetstream(bool job_data_stream) {
  NatsServerOptions options;
  options.jetstream = true;
  if (job_data_stream) options.streams.push_back({"JOBDATA", {"probe.*.jobs.data"}});
  return options;
}

using tarnwick::testing::eventually;

// Fills the payload with the low byte of the job number, for example 0x01 for job 1 and 0xf9 for
// job -7, so a payload attached to the wrong element shows up in a comparison.
PackedElement element(std::int32_t job_id, std::size_t len) {
  return PackedElement{job_id, std::vector<std::uint8_t>(len, static_cast<std::uint8_t>(job_id))};
}

// A payload that does not parse marks the test as failed but gives an empty list, so a caller
// collecting elements goes on to wait for the next message.
std::vector<PackedElement> decode(std::string_view payload) {
  auto message = protobuf_messages::decode<autogen::next::PackedMessages>(payload);
  EXPECT_TRUE(message);
  std::vector<PackedElement> out;
  if (!message) return out;
  for (const auto& e : message->elements()) {
    out.push_back(PackedElement{e.job_id(), {e.payload().begin(), e.payload().end()}});
  }
  return out;
}

// The next message of `subscription`, or nullopt when none comes within `limit`.
boost::asio::awaitable<std::optional<Message>> next_within(Subscription& subscription,
                                                           steady_clock::duration limit) {
  runtime::Select select;
  runtime::Deadline deadline(runtime::real_clock());
  // Set once, before the loop, so that wake-ups without a message do not extend the limit.
  deadline.set_after(limit);
  const std::size_t message_branch = select.add(subscription);
  select.add(deadline);
  for (;;) {
    const std::size_t branch = co_await select.next();
    if (branch != message_branch) co_return std::nullopt;
    // A ready branch is no promise of a message: when nothing can be taken and the subscription
    // has not ended, the loop waits again for the time that is left.
    if (auto message = subscription.try_next()) co_return message;
    if (subscription.ended()) co_return std::nullopt;
  }
}

// Adds the job-data stream to a running server through a connection of the client library's
// own, storing messages of at most `max_msg_size` bytes (-1: any); false when the server refuses.
bool add_job_data_stream(const NatsServer& server, std::int32_t max_msg_size = -1) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, server.url().c_str()) != NATS_OK) return false;
  jsCtx* js = nullptr;
  bool added = false;
  if (natsConnection_JetStream(&js, connection, nullptr) == NATS_OK) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "JOBDATA";
    const char* subjects[] = {"probe.*.jobs.data"};
    // The configuration keeps plain pointers to the name and the subject array, so both have to
    // stay alive until `js_AddStream` returns.
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.MaxMsgSize = max_msg_size;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    added = js_AddStream(&info, js, &config, nullptr, &code) == NATS_OK;
    if (info != nullptr) jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(connection);
  return added;
}

// A multi-threaded runtime with connections to one server.
class Harness {
 public:
  Harness() : runtime_(std::move(runtime::Runtime::build(false, 3).value())) {}
  // Tests declare the harness before the clients, subscriptions and publisher runs that use it.
  // Reverse destruction lets a `PublisherRun` wait for its task while the runtime still works, and
  // the runtime stops after that.
  ~Harness() { runtime_->shutdown(); }

  template <typename R>
  R block_on(boost::asio::awaitable<R> work) {
    // Two layers of failure meet here. An error from running the work becomes an exception, while
    // the work's own result, often an `expected`, is handed back for the test to judge. For `void`
    // work nothing is returned.
    auto result = runtime_->block_on(std::move(work));
    if (!result) throw std::runtime_error(result.error().display());
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  tarnwick::nats_client::NatsClient connect(const NatsServer& server) {
    tarnwick::config::NatsConfig nats;
    nats.url = tarnwick::config::parse_nats_url(server.url()).value();
    auto connected = block_on(tarnwick::nats_client::connect(std::move(nats)));
    if (!connected) throw std::runtime_error(connected.error().display());
    tarnwick::nats_client::NatsClient out = std::move(*connected);
    const Client client = out.client;
    // Callers read `max_payload()` and publish straight away, so the client is handed out after it
    // reports a live connection and not as soon as `connect` succeeds.
    if (!eventually([&] { return client.is_connected(); })) {
      throw std::runtime_error("no connection to the test server");
    }
    return out;
  }

  Subscription subscribe(Client& client, std::string subject) {
    auto subscribed = block_on(client.subscribe(std::move(subject)));
    if (!subscribed) throw std::runtime_error(subscribed.error().display());
    // The subscription is known to the server once a round trip has passed; a publication on
    // this connection after a first echo is ordered behind it.
    return std::move(*subscribed);
  }

  // Blocks the test thread while the waiting itself runs on the runtime. Nullopt stands for both a
  // passed limit and an ended subscription.
  std::optional<Message> next(Subscription& subscription, steady_clock::duration limit = kTimeout) {
    return block_on(next_within(subscription, limit));
  }

  runtime::Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
};

// Makes sure `subscription` is in place at the server: publishes probes on its subject through
// `client` until one comes back, then drains nothing else.
void await_subscription(Harness& harness, Client& client, Subscription& subscription,
                        const std::string& subject) {
  // A plain NATS message sent before the server knows the subscription is lost, so the ping is
  // repeated. With 100 ms per round, 300 rounds give up after roughly 30 seconds.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(client.publish(subject, {{"probe-ping", "1"}}, "ping"));
    if (auto echo = harness.next(subscription, milliseconds(100))) {
      // Pings are told apart from batches by their header.
      if (!echo->headers.empty() && echo->headers.front().first == "probe-ping") {
        // Earlier pings may still be on their way. They are taken off until 50 ms pass in silence,
        // so that the caller's next message is one of its own; `decode` would otherwise be given
        // the text `ping`.
        while (auto more = harness.next(subscription, milliseconds(50))) {
        }
        return;
      }
    }
  }
  FAIL() << "subscription never became active";
}

// A publisher task on the harness's runtime, with its queue's sending end and a manual clock
// for the retry pauses.
class PublisherRun {
 public:
  // `queued` is in the queue before the task starts, so that it takes them in one receive.
  PublisherRun(Harness& harness, std::string subject,
               std::unique_ptr<publisher::PublishBackend> backend,
               tarnwick::nats_client::NatsEventReceiver events,
               std::vector<PackedElement> queued = {}, std::uint64_t per_pack = 1000) {
    // Holds 1024 elements, well above the 200 that the largest test queues while its task cannot
    // publish.
    auto [tx, rx] = publisher_queue::ElementQueue::create(1024);
    for (auto& e : queued) EXPECT_TRUE(tx.try_send(std::move(e)));
    // Held in an optional because dropping the sender is what closes the queue, and the destructor
    // has to do that before the other members go.
    queue_.emplace(std::move(tx));
    PackedBytesPublisher publisher(std::move(subject), Config{1024, per_pack, seconds(5)}, clock_);
    // Has to come before the spawn, which moves the publisher into its task and leaves nothing
    // here to subscribe to.
    metrics_.emplace(publisher.subscribe_metrics());
    task_.emplace(harness.runtime().spawn(PackedBytesPublisher::run(
        std::move(publisher), std::move(rx), std::move(backend), std::move(events), drain_)));
  }

  // The stop's drain, bounded on the real clock (the retry pauses stay on the manual one).
  runtime::TaskHandle<void> drain(Harness& harness, seconds bound) {
    return harness.runtime().spawn(drain_.run(runtime::real_clock(), bound, {}));
  }
  // Unlike the destructor this does not move the manual clock, so a task sitting in a retry pause
  // has to be ended by something else, such as the drain.
  bool finished() {
    return eventually([&] { return task_->is_finished(); });
  }

  // Closes the queue and lets the task end, ending its retry pauses.
  ~PublisherRun() {
    queue_.reset();
    eventually([&] {
      // The clock is advanced on each poll because a pause can start after an earlier advance, and
      // a single step would miss it. Waiting here matters: the task works with `clock_`, which is
      // destroyed with this object.
      clock_.advance(seconds(5));
      return task_->is_finished();
    });
  }

  void send(PackedElement e) { ASSERT_TRUE(queue_->try_send(std::move(e))); }
  runtime::ManualClock& clock() { return clock_; }
  // Waits until the task has really set its retry alarm. A log line can appear before the pause
  // begins, and an advance made in between would not count towards it.
  void settle() { ASSERT_TRUE(clock_.wait_for_alarms(1, milliseconds(30'000))); }
  PublisherMetrics metrics() const { return metrics_->current(); }
  // Counters are polled because a batch can reach a subscriber before the publisher has counted
  // it.
  bool metrics_reach(const std::function<bool(const PublisherMetrics&)>& pred) {
    return eventually([&] { return pred(metrics_->current()); });
  }
  // The same, ending every retry pause the task takes meanwhile (a server just restarted may
  // refuse a first attempt).
  bool metrics_reach_retrying(const std::function<bool(const PublisherMetrics&)>& pred) {
    return eventually([&] {
      if (clock_.pending_alarms() > 0) clock_.advance(seconds(5));
      return pred(metrics_->current());
    });
  }

 private:
  runtime::ManualClock clock_;
  ::tarnwick::publisher::Drain drain_;
  std::optional<publisher_queue::ElementQueue::Sender> queue_;
  std::optional<runtime::WatchReceiver<PublisherMetrics>> metrics_;
  std::optional<runtime::TaskHandle<std::expected<void, PublisherError>>> task_;
};

TEST(PublisherHeaders, TheHeaderBlockLengthIsWhatTheServerCounts) {
  NatsServer server(limited(512));
  Harness harness;
  auto nats = harness.connect(server);
  ASSERT_EQ(nats.client.max_payload(), 512u);
  Subscription subscription = harness.subscribe(nats.client, kFastlane);
  await_subscription(harness, nats.client, subscription, kFastlane);

  const tarnwick::nats_client::Headers headers = {
      {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
      {"tracestate", "congo=t61rcWkgMzE"}};
  // Ten bytes are the line `NATS/1.0` with its line end. `traceparent` takes 11 + 2 + 55 + 2 = 70
  // for name, separator, value and line end, `tracestate` 10 + 2 + 17 + 2 = 31, and a blank line
  // closes the block with 2: 113 in all.
  const std::size_t header_len = publisher::header_block_len(headers);
  EXPECT_EQ(header_len, 10 + 70 + 31 + 2);
  EXPECT_EQ(publisher::header_block_len({}), 0u);

  // 512 - 113 leaves 399 bytes, the largest payload that still goes out with these headers. Were
  // the header counted one byte too low, this publication would be refused; one too high, and the
  // publication with an extra `x` would pass.
  const std::string exact(512 - header_len, 'x');
  ASSERT_TRUE(nats.client.publish(kFastlane, headers, exact));
  auto received = harness.next(subscription);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->payload, exact);
  EXPECT_EQ(received->headers, headers);
  EXPECT_FALSE(nats.client.publish(kFastlane, headers, exact + "x"));
}

// Every publication ran inside one TRACE span "publish" of the back ends' target, with the
// subject as its field, and the back end logged nothing of its own.
void expect_publish_spans(const qmk_logger::testing::Capture& capture, std::size_t count,
                          const std::string& subject) {
  std::size_t entered = 0;
  for (const auto& span : capture.span_events()) {
    if (span.name != "publish" || span.kind != qmk_logger::testing::CapturedSpanEvent::Kind::Enter)
      continue;
    ++entered;
    EXPECT_EQ(span.level, Level::Trace);
    EXPECT_EQ(span.target, publisher::kBackendTarget);
    EXPECT_EQ(
        span.fields,
        (std::vector<std::pair<std::string, std::string>>{{"subject", "\"" + subject + "\""}}));
  }
  // A lower bound and not an exact count: enter events are counted, and one span may be entered
  // again after a pause.
  EXPECT_GE(entered, count);
  for (const auto& event : capture.events()) {
    EXPECT_NE(event.target, publisher::kBackendTarget) << event.text;
  }
}

TEST(NatsPublisher, AnswersForTheConnectionAndPublishesPlainly) {
  qmk_logger::testing::Capture capture;
  NatsServer server;
  Harness harness;
  auto nats = harness.connect(server);
  Subscription subscription = harness.subscribe(nats.client, kFastlane);
  await_subscription(harness, nats.client, subscription, kFastlane);

  publisher::NatsPublisher backend(nats.client);
  // The server's default payload limit of 1 MiB, taken over from the connection and not configured
  // by the test.
  EXPECT_EQ(backend.maximum_payload(), 1024u * 1024u);
  EXPECT_TRUE(harness.block_on(backend.is_connected()));
  // Without an OpenTelemetry output there is no trace context to carry.
  EXPECT_EQ(backend.header_len("", true), 0u);
  ASSERT_TRUE(harness.block_on(backend.publish(kFastlane, "", {1, 2, 3})));
  auto received = harness.next(subscription);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->payload, std::string("\x01\x02\x03"));
  EXPECT_TRUE(received->headers.empty());
  expect_publish_spans(capture, 1, kFastlane);

  server.stop();
  EXPECT_TRUE(eventually([&] { return !harness.block_on(backend.is_connected()); }));
}

TEST(PackedPublisherOverNats, FastlaneBatchesWithinASmallServerLimitReachASubscriber) {
  qmk_logger::testing::Capture capture;
  NatsServer server(limited(1024));
  Harness harness;
  auto nats = harness.connect(server);
  auto listener = harness.connect(server);
  Subscription subscription = harness.subscribe(listener.client, kFastlane);
  await_subscription(harness, listener.client, subscription, kFastlane);

  std::vector<PackedElement> sent;
  // Each element encodes to 308 bytes: 300 of payload, 3 for its key and length, 2 for the job
  // number and 3 for the payload's key and length. Three make 924, a fourth would make 1232.
  for (int i = 1; i <= 9; ++i) sent.push_back(element(i, 300));
  // Encodes to 1108 bytes, above the limit of 1024. It stands first, so the nine behind it arrive
  // only if it is dropped and does not block the queue.
  std::vector<PackedElement> queued = {element(100, 1100)};  // can never fit
  queued.insert(queued.end(), sent.begin(), sent.end());
  {
    PublisherRun run(harness, kFastlane, std::make_unique<publisher::NatsPublisher>(nats.client),
                     nats.events, queued);

    std::vector<PackedElement> received;
    std::size_t batches = 0;
    while (received.size() < sent.size()) {
      auto message = harness.next(subscription);
      ASSERT_TRUE(message) << "after " << received.size() << " elements";
      EXPECT_LE(message->payload.size(), 1024u);
      for (auto& e : decode(message->payload)) received.push_back(std::move(e));
      ++batches;
    }
    EXPECT_EQ(received, sent);
    // Three 300-byte elements fit 1024 bytes, four do not.
    EXPECT_EQ(batches, 3u);
    EXPECT_TRUE(run.metrics_reach([](const auto& m) { return m.transmitted_messages == 9; }));
    EXPECT_EQ(run.metrics().transmitted_packages, 3u);
  }
  // Looked at after the block, where the destructor of `run` has waited for the task, so no log
  // line of the publisher should still be to come.
  EXPECT_EQ(capture.count(Level::Error, kByteTarget, "oversized message"), 1u);
  std::vector<std::string> limits;
  for (const auto& event : capture.events()) {
    if (event.message == "received maximum payload size") {
      limits.push_back(event.field("value").value_or(""));
    }
  }
  EXPECT_EQ(limits, std::vector<std::string>{"1024"});
}

TEST(PackedPublisherOverNats, AReconnectionToAServerWithASmallerLimitIsHonoured) {
  qmk_logger::testing::Capture capture;
  NatsServer server(limited(4096));
  Harness harness;
  auto nats = harness.connect(server);
  auto listener = harness.connect(server);
  Subscription subscription = harness.subscribe(listener.client, kFastlane);
  await_subscription(harness, listener.client, subscription, kFastlane);
  PublisherRun run(harness, kFastlane, std::make_unique<publisher::NatsPublisher>(nats.client),
                   nats.events, {element(1, 3000)});
  auto first = harness.next(subscription);
  ASSERT_TRUE(first);
  EXPECT_EQ(decode(first->payload), std::vector<PackedElement>{element(1, 3000)});

  server.restart(limited(1024));
  // Being connected is no proof of the restart, as the old state may still be showing; the new
  // limit of 1024 is.
  ASSERT_TRUE(eventually([&] {
    return nats.client.is_connected() && nats.client.max_payload() == 1024 &&
           listener.client.is_connected();
  }));
  // The server that came up knows nothing of the old subscription, so wait until the client has
  // announced it again.
  await_subscription(harness, listener.client, subscription, kFastlane);
  // Sized for the old server, this one would now be refused for ever.
  run.send(element(2, 3000));
  // Fits the new limit, and its arrival is the sign that element 2, 3008 bytes when encoded, was
  // dropped and did not hold up the queue.
  run.send(element(3, 500));
  auto second = harness.next(subscription);
  ASSERT_TRUE(second);
  EXPECT_EQ(decode(second->payload), std::vector<PackedElement>{element(3, 500)});
  EXPECT_EQ(capture.count(Level::Error, kByteTarget, "oversized message"), 1u);
  std::vector<std::string> limits;
  for (const auto& event : capture.events()) {
    if (event.message == "received maximum payload size") {
      limits.push_back(event.field("value").value_or(""));
    }
  }
  EXPECT_EQ(limits, (std::vector<std::string>{"4096", "1024"}));
}

TEST(PackedPublisherOverNats, JobDataIsAcknowledgedByARealStream) {
  NatsServer server(with_jetstream(true));
  Harness harness;
  auto nats = harness.connect(server);
  Subscription subscription = harness.subscribe(nats.client, kJobData);
  await_subscription(harness, nats.client, subscription, kJobData);

  // A negative job number and an empty payload take part because both have their own encoding: ten
  // bytes for the number, and no payload field at all.
  const std::vector<PackedElement> sent = {element(1, 10), element(-7, 20), element(3, 0)};
  PublisherRun run(harness, kJobData, std::make_unique<publisher::JetStreamPublisher>(nats.client),
                   nats.events, sent);
  ASSERT_TRUE(
      run.metrics_reach_retrying([](const auto& m) { return m.transmitted_messages == 3; }));
  // All three were queued before the task started, so they travel as one batch and are counted
  // together once it is acknowledged.
  EXPECT_EQ(run.metrics().transmitted_packages, 1u);
  EXPECT_EQ(run.metrics().channel_load, 0u);

  std::vector<PackedElement> received;
  while (received.size() < sent.size()) {
    auto message = harness.next(subscription);
    ASSERT_TRUE(message);
    for (auto& e : decode(message->payload)) received.push_back(std::move(e));
  }
  EXPECT_EQ(received, sent);
}

TEST(PackedPublisherOverNats, WithoutAStreamThePublicationFailsAndIsRetried) {
  qmk_logger::testing::Capture capture;
  NatsServer server(with_jetstream(false));
  Harness harness;
  auto nats = harness.connect(server);
  PublisherRun run(harness, kJobData, std::make_unique<publisher::JetStreamPublisher>(nats.client),
                   nats.events);
  run.send(element(1, 10));
  // Neither a stream nor another subscriber listens on the subject, so the server can answer at
  // once that nobody is there, and the attempt fails without a long wait.
  ASSERT_TRUE(capture.wait_for(Level::Warn, kByteTarget, "Publication failed"));
  run.settle();
  run.clock().advance(seconds(5));
  ASSERT_TRUE(eventually(
      [&] { return capture.count(Level::Warn, kByteTarget, "Publication failed") >= 2; }));
  for (const auto& event : capture.events()) {
    if (event.message == "Publication failed") {
      EXPECT_TRUE(event.field("error").value_or("").starts_with("Error { status: "));
    }
  }
  EXPECT_EQ(run.metrics().transmitted_packages, 0u);

  // Once the stream exists, the same batch is stored at the next attempt.
  ASSERT_TRUE(add_job_data_stream(server));
  ASSERT_TRUE(
      run.metrics_reach_retrying([](const auto& m) { return m.transmitted_messages == 1; }));
  EXPECT_EQ(run.metrics().transmitted_packages, 1u);
}

TEST(JetStreamPublisher, NoAcknowledgementInTimeIsAFailure) {
  qmk_logger::testing::Capture capture;
  NatsServer server(with_jetstream(false));
  Harness harness;
  auto nats = harness.connect(server);
  auto listener = harness.connect(server);
  // Someone takes the message, but nobody acknowledges it.
  Subscription silent = harness.subscribe(listener.client, kJobData);
  // With a subscriber in place the server does not report missing responders, so `publish` has to
  // run into its own time limit for the acknowledgement.
  await_subscription(harness, listener.client, silent, kJobData);

  publisher::JetStreamPublisher backend(nats.client);
  const auto published = harness.block_on(backend.publish(kJobData, "", {1, 2, 3}));
  EXPECT_FALSE(published);
  // A failed publication does not mean an undelivered one: the message did arrive. That is why a
  // retry can produce duplicates, which the message id is there to catch.
  auto received = harness.next(silent);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->payload, std::string("\x01\x02\x03"));
  expect_publish_spans(capture, 1, kJobData);
}

// Gives the first value under exactly this name, case included, or nullopt when it is missing.
std::optional<std::string> header(const tarnwick::nats_client::Message& message,
                                  std::string_view name) {
  for (const auto& [key, value] : message.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The stored messages of the job-data stream, as the server counts them.
std::optional<std::uint64_t> stored_messages(const NatsServer& server) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, server.url().c_str()) != NATS_OK) return std::nullopt;
  // Stays empty when the context or the stream info cannot be had, so a failed query is not
  // mistaken for a stream with 0 messages.
  std::optional<std::uint64_t> count;
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, connection, nullptr) == NATS_OK) {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, js, "JOBDATA", nullptr, &code) == NATS_OK && info != nullptr) {
      count = info->State.Msgs;
    }
    if (info != nullptr) jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(connection);
  return count;
}

// A batch the server stored although its acknowledgement never reached the probe comes again
// with the same id: the stream's duplicate window keeps one copy, and the retry is still
// acknowledged, so it leaves the publisher's buffer.
TEST(JetStreamPublisher, ABatchSentAgainWithItsIdIsStoredOnce) {
  NatsServer server(with_jetstream(true));
  Harness harness;
  auto nats = harness.connect(server);
  auto listener = harness.connect(server);
  Subscription subscription = harness.subscribe(listener.client, kJobData);
  await_subscription(harness, listener.client, subscription, kJobData);
  publisher::JetStreamPublisher backend(nats.client);
  const std::string id = "0123456789abcdef0123456789abcdef-0000000000000001";
  // Ten bytes for the version line, 13 for the header name with its colon and space, 49 for the
  // id, 2 for its line end and 2 for the closing blank line: 76.
  EXPECT_EQ(backend.header_len(id, false), 10u + 13u + id.size() + 2u + 2u);
  // The pings that made sure of the subscription are in the stream too.
  const std::optional<std::uint64_t> before = stored_messages(server);
  ASSERT_TRUE(before);
  while (harness.next(subscription, milliseconds(100))) {
  }
  ASSERT_TRUE(harness.block_on(backend.publish(kJobData, id, {1, 2, 3})));
  // The server answers a duplicate with an acknowledgement too, so this has to succeed although
  // nothing new is stored.
  ASSERT_TRUE(harness.block_on(backend.publish(kJobData, id, {1, 2, 3})));
  ASSERT_TRUE(harness.block_on(backend.publish(kJobData, id + "x", {4})));
  // Three publications add 2: the pair with the same id counts once, and the id with `x` appended
  // is a message of its own.
  EXPECT_EQ(stored_messages(server), std::optional<std::uint64_t>(*before + 2));
  auto first = harness.next(subscription);
  ASSERT_TRUE(first);
  EXPECT_EQ(header(*first, "Nats-Msg-Id"), id);
}

TEST(JetStreamPublisher, AnErrorAnswerInPlaceOfAnAcknowledgementIsAFailure) {
  NatsServer server(with_jetstream(false));
  // A limit of 16 bytes per message: the 64-byte payload below is refused, the one of 3 bytes is
  // stored.
  ASSERT_TRUE(add_job_data_stream(server, 16));
  Harness harness;
  auto nats = harness.connect(server);
  publisher::JetStreamPublisher backend(nats.client);
  // The stream takes the message and refuses to store it: an answer, but no acknowledgement.
  const auto refused =
      harness.block_on(backend.publish(kJobData, "", std::vector<std::uint8_t>(64, 0x01)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().debug().starts_with("Error { status: ")) << refused.error().debug();
  EXPECT_NE(refused.error().debug().find("error code"), std::string::npos)
      << refused.error().debug();
  EXPECT_TRUE(harness.block_on(backend.publish(kJobData, "", {1, 2, 3})));
}

TEST(PackedPublisherOverNats, AnOutageDelaysThePublicationOfTheSameElements) {
  qmk_logger::testing::Capture capture;
  NatsServer server(with_jetstream(true));
  Harness harness;
  auto nats = harness.connect(server);
  Subscription subscription = harness.subscribe(nats.client, kJobData);
  await_subscription(harness, nats.client, subscription, kJobData);
  PublisherRun run(harness, kJobData, std::make_unique<publisher::JetStreamPublisher>(nats.client),
                   nats.events);
  // Makes sure the task has started and seen the server's limit while the server was up, so the
  // outage hits a running publisher.
  ASSERT_TRUE(capture.wait_for(Level::Info, kByteTarget, "received maximum payload size"));

  server.stop();
  ASSERT_TRUE(eventually([&] { return !nats.client.is_connected(); }));
  const std::vector<PackedElement> sent = {element(1, 10), element(2, 10)};
  for (const auto& e : sent) run.send(e);
  ASSERT_TRUE(capture.wait_for(Level::Warn, kByteTarget, "NATS disconnected, delaying publish"));
  run.settle();
  run.clock().advance(seconds(5));
  // A second warning shows that the pause leads to another check of the connection and not to a
  // publication or a loss.
  ASSERT_TRUE(eventually([&] {
    return capture.count(Level::Warn, kByteTarget, "NATS disconnected, delaying publish") >= 2;
  }));
  run.settle();
  EXPECT_EQ(run.metrics().transmitted_packages, 0u);

  server.start();
  ASSERT_TRUE(eventually([&] { return nats.client.is_connected(); }));
  ASSERT_TRUE(
      run.metrics_reach_retrying([](const auto& m) { return m.transmitted_messages == 2; }));
  // The task may have taken the first element alone before the second was queued.
  EXPECT_GE(run.metrics().transmitted_packages, 1u);
  std::vector<PackedElement> received;
  while (received.size() < sent.size()) {
    auto message = harness.next(subscription);
    ASSERT_TRUE(message);
    for (auto& e : decode(message->payload)) received.push_back(std::move(e));
  }
  EXPECT_EQ(received, sent);
}

// A stop with results queued: with the server up the drain publishes every one of them into the
// stream; with the server down it waits out its bound and counts them in one line.
TEST(PackedPublisherOverNats, AStopDrainsTheQueueOrCountsWhatIsLost) {
  for (const bool server_up : {true, false}) {
    SCOPED_TRACE(server_up ? "server up" : "server down");
    qmk_logger::testing::Capture capture;
    NatsServer server(with_jetstream(true));
    Harness harness;
    auto nats = harness.connect(server);
    const std::optional<std::uint64_t> before = stored_messages(server);
    ASSERT_TRUE(before);
    PublisherRun run(harness, kJobData,
                     std::make_unique<publisher::JetStreamPublisher>(nats.client), nats.events, {},
                     10);
    ASSERT_TRUE(capture.wait_for(Level::Info, kByteTarget, "received maximum payload size"));
    if (!server_up) {
      server.stop();
      ASSERT_TRUE(eventually([&] { return !nats.client.is_connected(); }));
    }
    // At most 10 elements go into a batch, so 200 need at least 20 packages, and the task has to
    // carry on over many batches.
    constexpr int kQueued = 200;
    for (int i = 0; i < kQueued; ++i) run.send(element(i, 16));

    runtime::TaskHandle<void> drained = run.drain(harness, seconds(server_up ? 30 : 2));
    // The queue's sender is still held and the manual clock stands still, so the drain alone has
    // to bring the task to its end.
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(eventually([&] { return drained.is_finished(); }));
    const auto lost = [&] {
      std::vector<std::string> counts;
      for (const auto& event : capture.events()) {
        if (event.message == "Unpublished elements lost at the stop") {
          EXPECT_EQ(event.level, Level::Error);
          EXPECT_EQ(event.field("subject"), std::string("\"") + kJobData + "\"");
          counts.push_back(event.field("count").value_or(""));
        }
      }
      return counts;
    }();
    if (server_up) {
      EXPECT_EQ(run.metrics().transmitted_messages, std::uint64_t{kQueued});
      // Each package is one stored message, and no pings were sent here, so the stream grows by
      // exactly the package count.
      EXPECT_EQ(stored_messages(server), *before + run.metrics().transmitted_packages);
      EXPECT_TRUE(lost.empty());
    } else {
      EXPECT_EQ(run.metrics().transmitted_messages, 0u);
      // A single entry with `200`: one line for the total and none per element or batch.
      EXPECT_EQ(lost, std::vector<std::string>{std::to_string(kQueued)});
    }
  }
}

}  // namespace
}  // namespace tarnwick::publisher
