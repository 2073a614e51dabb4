// The back ends' trace-context headers with the OpenTelemetry output on: a dispatcher with the
// real bridge is installed for this process (so this is a program of its own), and messages go
// through a real nats-server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nats_client/connect.h"
#include "nats_client/trace_context_headers.h"
#include "protobuf_messages/next.h"
#include "publisher/byte_publisher.h"
#include "publisher/jetstream_publisher.h"
#include "publisher/nats_publisher.h"
#include "qmk_logger/dispatcher.h"
#include "qmk_logger/filter.h"
#include "qmk_logger/instrument.h"
#include "qmk_logger/log.h"
#include "qmk_logger/otel_bridge.h"
#include "qmk_logger/otel_context.h"
#include "qmk_logger/otel_exporter.h"
#include "qmk_logger/otel_processor.h"
#include "qmk_logger/otel_test_collector.h"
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
using qmk_logger::Level;
using tarnwick::nats_client::Client;
using tarnwick::nats_client::Headers;
using tarnwick::nats_client::Message;
using tarnwick::nats_client::Subscription;
using tarnwick::testing::NatsServer;
using tarnwick::testing::NatsServerOptions;

// This limit bounds next(), and subscribe() gives up after roughly the same time: 300 tries of 100
// ms each.
constexpr auto kTimeout = seconds(30);
constexpr const char* kFastlane = "probe.0123456789abcdef0123456789abcdef.fastlane";
// The stream in the JetStream test takes "probe.*.jobs.data", where the wildcard stands for
// exactly one token. This subject must keep its four tokens, or no stream would take the
// publication.
constexpr const char* kJobData = "probe.0123456789abcdef0123456789abcdef.jobs.data";
constexpr std::string_view kTraceId = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kParentId = "b7ad6b7169203331";

// Installed once per process; the collector and the processor live until the process ends, as
// the dispatcher does. Spans are kept for an hour, so nothing is exported during the tests.
void install_telemetry() {
  // The initialiser runs on the first call only, and its result is kept. A failed installation
  // therefore fails each later test too, instead of being tried again.
  static const bool installed = [] {
    auto* collector = new qmk_logger::testing::Collector();
    qmk_logger::ExporterSettings settings;
    settings.endpoint = collector->base_url() + "/v1/traces";
    auto exporter = qmk_logger::HttpExporter::create(settings, {});
    EXPECT_TRUE(exporter.has_value());
    qmk_logger::BatchSettings batch;
    batch.schedule_delay = seconds(3600);
    auto processor = std::make_shared<qmk_logger::BatchProcessor>(std::move(*exporter), batch);
    std::vector<qmk_logger::ChannelEntry> channels;
    // The channel's level and the filter both admit trace, so neither holds back the spans whose
    // ids the headers must show.
    channels.push_back({Level::Trace, std::make_unique<qmk_logger::OtelBridge>(processor)});
    auto filter = qmk_logger::parse_filter("trace");
    EXPECT_TRUE(filter.has_value());
    return qmk_logger::install(
        std::make_unique<qmk_logger::Dispatcher>(std::move(*filter), std::move(channels)));
  }();
  // A fatal failure here leaves only this function, but because SetUp calls it, gtest then skips
  // the test body.
  ASSERT_TRUE(installed);
}

using tarnwick::testing::eventually;

// Waits on two branches, the subscription and a deadline on the real clock, so that a test whose
// publisher runs on a ManualClock can still time out. An empty result means either that the time
// ran out or that the subscription ended.
boost::asio::awaitable<std::optional<Message>> next_within(Subscription& subscription,
                                                           steady_clock::duration limit) {
  runtime::Select select;
  runtime::Deadline deadline(runtime::real_clock());
  deadline.set_after(limit);
  const std::size_t message_branch = select.add(subscription);
  select.add(deadline);
  for (;;) {
    const std::size_t branch = co_await select.next();
    if (branch != message_branch) co_return std::nullopt;
    // A wake-up of the subscription branch need not bring a message, hence the loop. The message
    // is taken before ended() is asked, so one that is still queued when the subscription ends is
    // returned and not lost.
    if (auto message = subscription.try_next()) co_return message;
    if (subscription.ended()) co_return std::nullopt;
  }
}

// Compares names exactly, case included, and returns the first match if a name occurs twice.
std::optional<std::string> header(const Message& message, std::string_view name) {
  for (const auto& [key, value] : message.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Gives each test its own runtime, while the telemetry is shared by the process. The test's
// locals, such as server and clients, are destroyed before TearDown shuts the runtime down.
class TraceHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override { install_telemetry(); }
  void TearDown() override { runtime_->shutdown(); }

  template <typename R>
  R block_on(boost::asio::awaitable<R> work) {
    // Only a failure of the runtime itself becomes an exception here. An error that the work
    // returns as its value, such as a refused publish, reaches the caller, who has to check it.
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
    // A successful connect() is not taken as proof of a live connection, so the client is polled
    // until it reports one.
    if (!eventually([&] { return client.is_connected(); })) {
      throw std::runtime_error("no connection to the test server");
    }
    return out;
  }

  // A subscription the server knows: pings on its subject until one comes back.
  Subscription subscribe(Client& client, const std::string& subject) {
    auto subscribed = block_on(client.subscribe(subject));
    if (!subscribed) throw std::runtime_error(subscribed.error().display());
    Subscription subscription = std::move(*subscribed);
    // A ping sent before the server has registered the subscription is never delivered, so pings
    // are repeated until one comes back.
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(client.publish(subject, {{"probe-ping", "1"}}, "ping"));
      if (auto echo = block_on(next_within(subscription, milliseconds(100)))) {
        // Echoes of earlier pings may still be on their way. They are read off until 50 ms pass in
        // silence; otherwise the test's first next() could return a ping instead of the
        // publication.
        while (block_on(next_within(subscription, milliseconds(50)))) {
        }
        return subscription;
      }
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and the test goes on with the silent subscription.
    ADD_FAILURE() << "subscription never became active";
    return subscription;
  }

  std::optional<Message> next(Subscription& subscription) {
    return block_on(next_within(subscription, kTimeout));
  }

  // A span that continues the core's trace, as a request handler's does.
  static qmk_logger::Span continued_span(std::string tracestate = "") {
    qmk_logger::Span span = QMK_SPAN(Level::Info, "publisher::test", "handler");
    Headers incoming = {
        {"traceparent", "00-" + std::string(kTraceId) + "-" + std::string(kParentId) + "-01"}};
    // The header is left out when there is no trace state, so the plain case starts from a
    // traceparent alone.
    if (!tracestate.empty()) incoming.emplace_back("tracestate", tracestate);
    const auto context = tarnwick::nats_client::read_trace_context(incoming);
    EXPECT_TRUE(context.has_value());
    // The expectation above does not stop the function, so this check keeps an empty context from
    // being dereferenced.
    if (context) qmk_logger::set_remote_parent(span, *context);
    return span;
  }

  // The message carries the trace, with the "publish" span (not the caller's) as its parent.
  static void expect_continued(const Message& message) {
    const std::optional<std::string> traceparent = header(message, "traceparent");
    // The assertion returns from this helper only; the calling test continues with its next check.
    ASSERT_TRUE(traceparent);
    EXPECT_TRUE(traceparent->starts_with("00-" + std::string(kTraceId) + "-")) << *traceparent;
    // A back end that copied the incoming header unchanged would pass the check on the trace id
    // and fail this one, since kParentId would still be in it.
    EXPECT_EQ(traceparent->find(kParentId), std::string::npos) << *traceparent;
  }

  std::unique_ptr<runtime::Runtime> runtime_ = std::move(runtime::Runtime::build(false, 3).value());
};

TEST_F(TraceHeadersTest, APlainPublicationCarriesThePublishSpansContext) {
  NatsServer server;
  auto nats = connect(server);
  Subscription subscription = subscribe(nats.client, kFastlane);
  publisher::NatsPublisher backend(nats.client);
  const qmk_logger::Span outer = continued_span("congo=t61rcWkgMzE");
  // The length is asked for while the span is current, since the room needed depends on there
  // being a trace context to send.
  EXPECT_GT(qmk_logger::in_span(outer, [&] { return backend.header_len("", true); }), 0u);
  const auto published =
      block_on(qmk_logger::instrument(outer, backend.publish(kFastlane, "", {1, 2, 3})));
  ASSERT_TRUE(published);
  auto message = next(subscription);
  ASSERT_TRUE(message);
  // The payload bytes are all non-zero because a std::string built from a literal stops at the
  // first zero byte.
  EXPECT_EQ(message->payload, std::string("\x01\x02\x03"));
  expect_continued(*message);
  EXPECT_EQ(header(*message, "tracestate"), "congo=t61rcWkgMzE");
}

TEST_F(TraceHeadersTest, AStreamPublicationCarriesThePublishSpansContext) {
  NatsServerOptions options;
  options.jetstream = true;
  options.streams.push_back({"JOBDATA", {"probe.*.jobs.data"}});
  NatsServer server(options);
  auto nats = connect(server);
  // The pings of subscribe() also match the stream's subject. That does no harm, as the test reads
  // from a plain subscription and not from the stream.
  Subscription subscription = subscribe(nats.client, kJobData);
  publisher::JetStreamPublisher backend(nats.client);
  const qmk_logger::Span outer = continued_span();
  const auto published =
      block_on(qmk_logger::instrument(outer, backend.publish(kJobData, "", {4, 5})));
  ASSERT_TRUE(published);
  auto message = next(subscription);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, std::string("\x04\x05"));
  expect_continued(*message);
  // No trace state came in, and an empty header is not sent.
  EXPECT_EQ(header(*message, "tracestate"), std::nullopt);
  // With no trace state, traceparent must be the only header, so anything else the back end added
  // would show here.
  EXPECT_EQ(message->headers.size(), 1u);
}

TEST_F(TraceHeadersTest, ABatchThatFillsTheLimitGoesOutWithoutTraceHeaders) {
  NatsServerOptions options;
  options.max_payload = 1024;
  NatsServer server(options);
  auto nats = connect(server);
  // The pings and the reading use a second connection, so the one under test carries the
  // publisher's traffic alone.
  auto listener = connect(server);
  Subscription subscription = subscribe(listener.client, kFastlane);

  // 1016 payload bytes under job 1 encode to exactly 1024 bytes.
  const PackedElement full{1, std::vector<std::uint8_t>(1016, 0x11)};
  const PackedElement small{2, std::vector<std::uint8_t>(10, 0x22)};
  // The clock is never moved forward, so both publications must go out without any time passing on
  // it.
  runtime::ManualClock clock;
  auto [tx, rx] = publisher_queue::ElementQueue::create(16);
  ASSERT_TRUE(tx.try_send(full));
  PackedBytesPublisher publisher(kFastlane, Config{16, 1000, seconds(5)}, clock);
  // The metrics must be subscribed to before the publisher is moved into its task.
  auto metrics = publisher.subscribe_metrics();
  auto task = runtime_->spawn(PackedBytesPublisher::run(
      std::move(publisher), std::move(rx), std::make_unique<publisher::NatsPublisher>(nats.client),
      nats.events));

  auto first = next(subscription);
  ASSERT_TRUE(first);
  // The server counts headers and payload together against max_payload. This payload uses up all
  // 1024 bytes, so even one header would get the message refused.
  EXPECT_EQ(first->payload.size(), 1024u);
  EXPECT_TRUE(first->headers.empty());

  // The small element is queued only after the first message has arrived, so the two cannot end up
  // in one batch.
  ASSERT_TRUE(tx.try_send(small));
  auto second = next(subscription);
  ASSERT_TRUE(second);
  EXPECT_TRUE(header(*second, "traceparent"));

  // The message can reach the listener before the publisher has updated its counters, so the count
  // is polled.
  EXPECT_TRUE(eventually([&] { return metrics.current().transmitted_messages == 2; }));
  { auto closing = std::move(tx); }
  // Destroying the sender in the block above closes the queue and lets the run end. Waiting for
  // that keeps the task from outliving the clock and the server.
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

// The room for the trace context is kept where the batch is planned, although no span is current
// there: elements that fit the limit only without the headers go out in two publications, each
// with its trace context, instead of one without.
TEST_F(TraceHeadersTest, ABatchIsPlannedWithRoomForTheTraceContext) {
  NatsServerOptions options;
  options.max_payload = 1024;
  NatsServer server(options);
  auto nats = connect(server);
  auto listener = connect(server);
  Subscription subscription = subscribe(listener.client, kFastlane);

  // With their protobuf framing the elements take 908 and 106 bytes, 1014 together. That fits 1024
  // but leaves 10 bytes, while the traceparent value alone needs 55. The large element by itself
  // leaves 116, which is enough.
  const PackedElement large{1, std::vector<std::uint8_t>(900, 0x11)};
  const PackedElement small{2, std::vector<std::uint8_t>(100, 0x22)};
  runtime::ManualClock clock;
  auto [tx, rx] = publisher_queue::ElementQueue::create(16);
  ASSERT_TRUE(tx.try_send(large));
  // Both elements are queued before the publisher starts, so the split comes from the planning and
  // not from a late arrival.
  ASSERT_TRUE(tx.try_send(small));
  PackedBytesPublisher publisher(kFastlane, Config{16, 1000, seconds(5)}, clock);
  auto metrics = publisher.subscribe_metrics();
  auto task = runtime_->spawn(PackedBytesPublisher::run(
      std::move(publisher), std::move(rx), std::make_unique<publisher::NatsPublisher>(nats.client),
      nats.events));

  std::vector<std::size_t> element_counts;
  // Had both elements gone out together, the second round would find no message and fail after
  // kTimeout.
  for (int i = 0; i < 2; ++i) {
    auto message = next(subscription);
    ASSERT_TRUE(message);
    EXPECT_TRUE(header(*message, "traceparent")) << "publication " << i;
    auto decoded = protobuf_messages::decode<autogen::next::PackedMessages>(
        std::string_view(message->payload));
    ASSERT_TRUE(decoded);
    element_counts.push_back(static_cast<std::size_t>(decoded->elements_size()));
  }
  EXPECT_EQ(element_counts, (std::vector<std::size_t>{1, 1}));
  EXPECT_TRUE(eventually([&] { return metrics.current().transmitted_packages == 2; }));
  { auto closing = std::move(tx); }
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace tarnwick::publisher
