// The packed publisher's task on a manual clock with an in-test back end: the test fills the
// queue, moves time and reads what was published, logged and counted.

#include "publisher/byte_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "protobuf_messages/next.h"
#include "protobuf_messages/packed_length.h"
#include "publisher/message_id.h"
#include "publisher/pack.h"
#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace tarnwick::publisher {
namespace {

using namespace std::chrono;
using qmk_logger::Level;
using tarnwick::nats_client::ConnectionEvent;
using ::tarnwick::publisher::testing::FakeBackend;
using ::tarnwick::publisher::testing::FakeState;

// Both limits are real time and guard against a hanging test. The publisher's own pauses run on
// the manual clock and pass only when a test advances it.
constexpr auto kTimeout = seconds(30);
constexpr auto kAlarmTimeout = milliseconds(30'000);
constexpr const char* kSubject = "probe.0123456789abcdef0123456789abcdef.jobs.data";

::tarnwick::publisher::Config config(std::uint64_t per_pack = 1000,
                                     std::uint64_t delay_seconds = 5) {
  return ::tarnwick::publisher::Config{64, per_pack, seconds(delay_seconds)};
}

PackedElement element(std::int32_t job_id, std::size_t len) {
  // Every payload byte is the low byte of the job id, so a payload that ended up under another id
  // would show in a comparison.
  return PackedElement{job_id, std::vector<std::uint8_t>(len, static_cast<std::uint8_t>(job_id))};
}

std::vector<PackedElement> decode(const std::vector<std::uint8_t>& payload) {
  // Turns a published payload back into elements for comparison. A payload that does not decode
  // marks the test as failed and gives an empty list, because a fatal assertion cannot be used in
  // a function that returns a value.
  auto message = protobuf_messages::decode<autogen::next::PackedMessages>(payload);
  EXPECT_TRUE(message);
  std::vector<PackedElement> out;
  if (!message) return out;
  for (const auto& e : message->elements()) {
    out.push_back(PackedElement{e.job_id(), {e.payload().begin(), e.payload().end()}});
  }
  return out;
}

// A running publisher task on its own thread; the test holds the queue's sending end, the
// connection-event channel and the back end's state.
struct Options {
  bool connected_event = true;    // the event channel shows an established connection
  bool backend_connected = true;  // what the back end answers to "is connected"
  std::uint64_t max_payload = 1'000'000;
  // Bytes that count against the payload limit in addition to the encoded batch.
  std::size_t header_len = 0;
};

class Running {
 public:
  explicit Running(::tarnwick::publisher::Config cfg, std::vector<PackedElement> queued = {},
                   Options options = {})
      : state_(std::make_shared<FakeState>()) {
    state_->max_payload = options.max_payload;
    state_->connected = options.backend_connected;
    state_->header_len = options.header_len;
    const bool connected = options.connected_event;
    auto [tx, rx] = publisher_queue::ElementQueue::create(64);
    for (auto& e : queued) EXPECT_TRUE(tx.try_send(std::move(e)));
    queue_.emplace(std::move(tx));
    auto [events_tx, events_rx] = runtime::make_watch(ConnectionEvent::disconnected());
    events_.emplace(std::move(events_tx));
    if (connected) events_->send(ConnectionEvent::connected());
    PackedBytesPublisher publisher(kSubject, cfg, clock_);
    metrics_.emplace(publisher.subscribe_metrics());
    done_ = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                  PackedBytesPublisher::run(std::move(publisher), std::move(rx),
                                                            std::make_unique<FakeBackend>(state_),
                                                            std::move(events_rx), drain_),
                                  boost::asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Ends the task before the members go away, since it runs on the other thread and uses the clock
  // and the executor. Closing the queue alone is not enough: a task waiting for a connection or
  // parked on a retry pause would not notice, so the connection is brought up and time is moved as
  // well.
  ~Running() {
    // Let the task end on its own: no sender left, the connection up, every pause over.
    queue_.reset();
    state_->connected = true;
    // A test may already have closed the event channel.
    if (events_) events_->send(ConnectionEvent::connected());
    const auto deadline = steady_clock::now() + kTimeout;
    // The future is no longer valid once finished() has taken its result, and there is then
    // nothing to wait for. The deadline keeps a stuck task from blocking the test run.
    while (done_.valid() && done_.wait_for(milliseconds(10)) != std::future_status::ready &&
           steady_clock::now() < deadline) {
      // An hour exceeds every retry delay used here. It is repeated because the task may park
      // again after each wake-up.
      clock_.advance(hours(1));
    }
    // The thread must be joined before its std::thread object is destroyed, or the program would
    // terminate. Stopping the context makes run() return even if the task has not ended.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  FakeState& backend() { return *state_; }
  runtime::ManualClock& clock() { return clock_; }
  publisher_queue::ElementQueue::Sender& queue() { return *queue_; }
  void close_queue() { queue_.reset(); }
  void send_event(ConnectionEvent event) { events_->send(std::move(event)); }
  void close_events() { events_.reset(); }

  // The connection comes up as one step on the task's own thread: the task sees the event and
  // the back end's answer change together, as it would see a late event of the same connection
  // otherwise and, rightly, read the limit again.
  void connect() {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      state_->connected = true;
      events_->send(ConnectionEvent::connected());
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts the stop's drain of this publisher on the task's runtime.
  std::future<void> drain(seconds bound, runtime::CancellationToken hurry = {}) {
    return boost::asio::co_spawn(io_, drain_.run(clock_, bound, std::move(hurry)),
                                 boost::asio::use_future);
  }
  runtime::WatchReceiver<PublisherMetrics>& metrics() { return *metrics_; }

  // Blocks until the task is parked on its retry pause.
  void settle() { ASSERT_TRUE(clock_.wait_for_alarms(1, kAlarmTimeout)); }

  // How the task ended, when it ended within the deadline.
  std::optional<std::expected<void, PublisherError>> outcome() {
    if (done_.wait_for(kTimeout) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

  // Whether the task ended within the deadline, and without an error.
  bool finished() {
    const auto ended = outcome();
    return ended && ended->has_value();
  }

  PublisherMetrics wait_metrics(const std::function<bool(const PublisherMetrics&)>& pred) {
    std::optional<PublisherMetrics> out;
    auto waited = boost::asio::co_spawn(io_, metrics_->wait_for(pred), boost::asio::use_future);
    EXPECT_EQ(waited.wait_for(kTimeout), std::future_status::ready);
    out = waited.get();
    EXPECT_TRUE(out);
    return out.value_or(PublisherMetrics{});
  }

 private:
  std::shared_ptr<FakeState> state_;
  ::tarnwick::publisher::Drain drain_;
  runtime::ManualClock clock_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::optional<publisher_queue::ElementQueue::Sender> queue_;
  std::optional<tarnwick::nats_client::NatsEventSender> events_;
  std::optional<runtime::WatchReceiver<PublisherMetrics>> metrics_;
  std::future<std::expected<void, PublisherError>> done_;
  std::thread thread_;
};

// Lists the publisher's own messages in order; events logged under other targets would make exact
// comparisons unreliable.
std::vector<std::string> messages(const qmk_logger::testing::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.target == kTarget) out.push_back(event.message);
  }
  return out;
}

TEST(PackedBytesPublisher, NewPublisherHasZeroMetrics) {
  PackedBytesPublisher publisher(kSubject, config());
  EXPECT_EQ(publisher.subscribe_metrics().current(), PublisherMetrics{});
  EXPECT_FALSE(publisher.subscribe_metrics().has_changed());
  EXPECT_EQ(publisher.subject(), kSubject);
  EXPECT_EQ(publisher.debug(),
            "PackedBytesPublisher { subject: \"probe.0123456789abcdef0123456789abcdef.jobs.data\", "
            "config: Config { channel_size: 64, maximum_messages_per_pack: 1000, "
            "retry_publication_delay: 5s }, metrics: Metrics { channel_load: 0, "
            "transmitted_messages: 0, transmitted_packages: 0, transmitted_bytes: 0 } }");
}

TEST(PackedBytesPublisher, PublishesQueuedElementsInOneBatchAndEndsWhenTheQueueCloses) {
  qmk_logger::testing::Capture capture;
  const std::vector<PackedElement> queued = {element(1, 10), element(-2, 3), element(3, 0)};
  Running running(config(), queued);
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  const auto attempts = running.backend().attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].subject, kSubject);
  EXPECT_EQ(decode(attempts[0].payload), queued);
  EXPECT_EQ(attempts[0].payload, encode_batch(queued));

  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 1; });
  EXPECT_EQ(m, (PublisherMetrics{0, 3, 1, attempts[0].payload.size()}));

  running.close_queue();
  ASSERT_TRUE(running.finished());

  const auto start = capture.events();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start[0].level, Level::Info);
  EXPECT_EQ(start[0].message, "Starting packed publisher");
  EXPECT_EQ(start[0].field("config"),
            "Config { channel_size: 64, maximum_messages_per_pack: 1000, "
            "retry_publication_delay: 5s }");
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                "Starting packed publisher", "received maximum payload size",
                "buffer empty, awaiting new elements", "", "Attempting to publish packed bytes", "",
                "Publication succeeded", "buffer empty, awaiting new elements", "",
                "Packed publisher channel closed", "Stopping packed publisher"}));
  for (const auto& event : capture.events()) {
    if (event.message == "received maximum payload size") {
      EXPECT_EQ(event.field("value"), "1000000");
    } else if (event.message == "Stopping packed publisher") {
      EXPECT_EQ(event.level, Level::Info);
      EXPECT_EQ(event.field("subject"), std::string("\"") + kSubject + "\"");
    } else if (event.message == "Packed publisher channel closed") {
      EXPECT_EQ(event.level, Level::Warn);
    } else if (event.field("received_element_count")) {
      EXPECT_EQ(event.level, Level::Debug);
    } else if (event.field("pending_packed_elements")) {
      EXPECT_EQ(event.level, Level::Trace);
      EXPECT_EQ(event.field("pending_packed_elements"), "0");
    }
  }
  EXPECT_EQ(capture.count(Level::Debug, kTarget, ""), 2u);  // 3 received, then 0 at the close
}

TEST(PackedBytesPublisher, APayloadLimitSplitsTheBufferWithoutANewReceive) {
  qmk_logger::testing::Capture capture;
  // Encoded, 50 bytes take 56 and 40 take 46: together more than 100.
  const std::vector<PackedElement> queued = {element(1, 50), element(2, 40)};
  Running running(config(), queued, {.max_payload = 100});
  ASSERT_TRUE(running.backend().wait_for_attempts(2));
  const auto attempts = running.backend().attempts();
  EXPECT_EQ(decode(attempts[0].payload), std::vector<PackedElement>{queued[0]});
  EXPECT_EQ(decode(attempts[1].payload), std::vector<PackedElement>{queued[1]});
  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 2; });
  EXPECT_EQ(m, (PublisherMetrics{0, 2, 2, 56 + 46}));
  EXPECT_EQ(capture.count(Level::Trace, kTarget, "Sending another batch"), 1u);
  EXPECT_TRUE(capture.wait_for([](const auto& e) {
    return e.field("received_element_count") == std::optional<std::string>("2");
  }));
}

TEST(PackedBytesPublisher, TakesAtMostMaximumMessagesPerPack) {
  std::vector<PackedElement> queued;
  for (int i = 1; i <= 5; ++i) queued.push_back(element(i, 4));
  Running running(config(2), queued);
  ASSERT_TRUE(running.backend().wait_for_attempts(3));
  const auto attempts = running.backend().attempts();
  EXPECT_EQ(decode(attempts[0].payload), (std::vector<PackedElement>{queued[0], queued[1]}));
  EXPECT_EQ(decode(attempts[1].payload), (std::vector<PackedElement>{queued[2], queued[3]}));
  EXPECT_EQ(decode(attempts[2].payload), (std::vector<PackedElement>{queued[4]}));
  // Every batch has an id of its own.
  EXPECT_NE(attempts[0].message_id, attempts[1].message_id);
  EXPECT_NE(attempts[1].message_id, attempts[2].message_id);
  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 3; });
  EXPECT_EQ(m.transmitted_messages, 5u);
}

TEST(PackedBytesPublisher, AnElementThatCanNeverFitIsDroppedAndTheRestGoesOn) {
  qmk_logger::testing::Capture capture;
  // With 10 header bytes and a limit of 100 an element may take 90 encoded bytes: 84 payload
  // bytes (job 1). 85 never fit.
  const std::vector<PackedElement> queued = {element(1, 85), element(1, 84), element(2, 1)};
  Running running(config(), queued, {.max_payload = 100, .header_len = 10});
  ASSERT_TRUE(running.backend().wait_for_attempts(2));
  const auto attempts = running.backend().attempts();
  EXPECT_EQ(decode(attempts[0].payload), std::vector<PackedElement>{queued[1]});
  EXPECT_EQ(decode(attempts[1].payload), std::vector<PackedElement>{queued[2]});
  EXPECT_EQ(capture.count(Level::Error, kTarget, "oversized message"), 1u);
  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 2; });
  EXPECT_EQ(m.transmitted_messages, 2u);  // the dropped one is not counted
}

TEST(PackedBytesPublisher, WhileDisconnectedTheSameElementsWaitAndTheLoadIsFollowed) {
  qmk_logger::testing::Capture capture;
  const std::vector<PackedElement> first = {element(1, 5), element(2, 5)};
  // The connection was up at the start and is down when the first batch is ready.
  Running running(config(1000, 5), first, {.backend_connected = false});
  ASSERT_TRUE(capture.wait_for(Level::Warn, kTarget, "NATS disconnected, delaying publish"));
  running.settle();

  const std::vector<PackedElement> later = {element(3, 5), element(4, 5), element(5, 5)};
  for (auto e : later) ASSERT_TRUE(running.queue().try_send(std::move(e)));
  running.clock().advance(seconds(5));
  const PublisherMetrics loaded =
      running.wait_metrics([](const PublisherMetrics& m) { return m.channel_load == 3; });
  EXPECT_EQ(loaded.transmitted_packages, 0u);
  running.settle();
  EXPECT_EQ(capture.count(Level::Warn, kTarget, "NATS disconnected, delaying publish"), 2u);

  // A wait with nothing changed leaves the metrics channel alone.
  (void)running.metrics().borrow_and_update();
  running.clock().advance(seconds(5));
  running.settle();
  EXPECT_EQ(capture.count(Level::Warn, kTarget, "NATS disconnected, delaying publish"), 3u);
  EXPECT_FALSE(running.metrics().has_changed());
  EXPECT_TRUE(running.backend().attempts().empty());
  EXPECT_GE(capture.count(Level::Trace, kTarget, "Sending another batch"), 2u);

  running.backend().connected = true;
  running.clock().advance(seconds(5));
  ASSERT_TRUE(running.backend().wait_for_attempts(2));
  const auto attempts = running.backend().attempts();
  EXPECT_EQ(decode(attempts[0].payload), first);
  EXPECT_EQ(decode(attempts[1].payload), later);
  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 2; });
  EXPECT_EQ(m.transmitted_messages, 5u);
  EXPECT_EQ(m.channel_load, 0u);
}

TEST(PackedBytesPublisher, AFailedPublicationIsRetriedWithTheSameBytesAfterTheDelay) {
  qmk_logger::testing::Capture capture;
  Running running(config(1000, 7));
  running.backend().fail_next({"Error { status: 26, text: \"Timeout\" }"});
  running.backend().fail_next({"Error { status: 503, text: \"No responders available\" }"});
  ASSERT_TRUE(running.queue().try_send(element(9, 20)));
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  running.settle();
  // Not a moment before the delay: the metrics refreshes on the way do not end the pause.
  running.clock().advance(seconds(6));
  running.settle();
  EXPECT_EQ(running.backend().attempts().size(), 1u);
  running.clock().advance(seconds(1));
  ASSERT_TRUE(running.backend().wait_for_attempts(2));
  running.settle();
  running.clock().advance(seconds(7));
  ASSERT_TRUE(running.backend().wait_for_attempts(3));

  const auto attempts = running.backend().attempts();
  EXPECT_EQ(attempts[0].payload, attempts[1].payload);
  EXPECT_EQ(attempts[0].payload, attempts[2].payload);
  // One id for the batch, kept across its retries.
  EXPECT_EQ(attempts[0].message_id.size(), ::tarnwick::publisher::MessageIds::kLength);
  EXPECT_EQ(attempts[0].message_id, attempts[1].message_id);
  EXPECT_EQ(attempts[0].message_id, attempts[2].message_id);
  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 1; });
  EXPECT_EQ(m, (PublisherMetrics{0, 1, 1, attempts[0].payload.size()}));

  std::vector<std::string> errors;
  for (const auto& event : capture.events()) {
    if (event.message == "Publication failed") {
      EXPECT_EQ(event.level, Level::Warn);
      errors.push_back(event.field("error").value_or(""));
    }
  }
  EXPECT_EQ(errors,
            (std::vector<std::string>{"Error { status: 26, text: \"Timeout\" }",
                                      "Error { status: 503, text: \"No responders available\" }"}));
}

// A limit of 0 makes the receive return no elements, which the task takes for a closed queue. It
// therefore ends although an element is waiting and the sender is still alive.
TEST(PackedBytesPublisher, ZeroMessagesPerPackEndsAtTheFirstReceive) {
  qmk_logger::testing::Capture capture;
  Running running(config(0), {element(1, 1)});
  ASSERT_TRUE(running.finished());
  EXPECT_TRUE(running.backend().attempts().empty());
  EXPECT_TRUE(capture.contains(Level::Warn, kTarget, "Packed publisher channel closed"));
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Stopping packed publisher"));
}

TEST(PackedBytesPublisher, WaitsForTheFirstConnectionAndReadsTheLimitOnce) {
  qmk_logger::testing::Capture capture;
  Running running(config(), {element(1, 1)},
                  {.connected_event = false, .backend_connected = false});
  ASSERT_TRUE(capture.wait_for(Level::Info, kTarget, "Starting packed publisher"));
  running.send_event(ConnectionEvent::server_error("authorization violation"));
  running.send_event(ConnectionEvent::slow_consumer(3));
  running.send_event(ConnectionEvent::disconnected());
  EXPECT_EQ(running.backend().max_payload_reads, 0u);
  EXPECT_TRUE(running.backend().attempts().empty());
  running.connect();
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  ASSERT_TRUE(running.queue().try_send(element(2, 1)));
  ASSERT_TRUE(running.backend().wait_for_attempts(2));
  EXPECT_EQ(capture.count(Level::Info, kTarget, "received maximum payload size"), 1u);
  EXPECT_EQ(running.backend().max_payload_reads, 1u);
}

// The event channel holds only the latest event: when another one replaced "connected" before
// the task looked, the connection itself tells that it is up.
TEST(PackedBytesPublisher, AConnectionWhoseEventWasReplacedBeforeTheStartIsSeen) {
  qmk_logger::testing::Capture capture;
  Running running(config(), {element(1, 1)}, {.connected_event = false});
  // This event says nothing about being connected. The task gets going because the back end, left
  // at its default, answers that it is.
  running.send_event(ConnectionEvent::slow_consumer(7));
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  EXPECT_EQ(capture.count(Level::Info, kTarget, "received maximum payload size"), 1u);
}

TEST(PackedBytesPublisher, ReadsTheLimitAgainAfterAReconnection) {
  qmk_logger::testing::Capture capture;
  Running running(config(), {element(1, 150)}, {.max_payload = 1000});
  // Waiting here makes sure that the limit of 1000 was read before it changes.
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  // The connection moves to a server that takes at most 100 bytes.
  running.backend().max_payload = 100;
  running.send_event(ConnectionEvent::disconnected());
  running.send_event(ConnectionEvent::connected());
  // Queued after the events, so the new limit can take effect first. Encoded, this element needs
  // 158 bytes: fine under 1000, but too large for 100.
  ASSERT_TRUE(running.queue().try_send(element(2, 150)));
  ASSERT_TRUE(running.queue().try_send(element(3, 10)));
  ASSERT_TRUE(running.backend().wait_for_attempts(2));
  const auto attempts = running.backend().attempts();
  // The large element is dropped under the new limit, and the small one behind it goes out alone.
  EXPECT_EQ(decode(attempts[1].payload), std::vector<PackedElement>{element(3, 10)});
  EXPECT_LE(attempts[1].payload.size(), 100u);
  EXPECT_EQ(capture.count(Level::Error, kTarget, "oversized message"), 1u);
  std::vector<std::string> limits;
  for (const auto& event : capture.events()) {
    if (event.message == "received maximum payload size") {
      limits.push_back(event.field("value").value_or(""));
    }
  }
  EXPECT_EQ(limits, (std::vector<std::string>{"1000", "100"}));
}

TEST(PackedBytesPublisher, WithoutAnAnnouncedLimitNothingIsDroppedAndTheBatchWaits) {
  qmk_logger::testing::Capture capture;
  // A limit of 0 means that the server has not announced one yet. Taken literally, it would make
  // every element oversized and drop it, so the task treats this like a missing connection and
  // retries.
  Running running(config(), {element(1, 10)}, {.max_payload = 0});
  ASSERT_TRUE(capture.wait_for(Level::Warn, kTarget, "NATS disconnected, delaying publish"));
  running.settle();
  EXPECT_FALSE(capture.contains(Level::Info, kTarget, "received maximum payload size"));
  running.backend().max_payload = 100;
  running.clock().advance(seconds(5));
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  // The element survived the wait and was published once a limit was there.
  EXPECT_EQ(decode(running.backend().attempts()[0].payload),
            std::vector<PackedElement>{element(1, 10)});
  EXPECT_EQ(capture.count(Level::Error, kTarget, "oversized message"), 0u);
  EXPECT_EQ(capture.count(Level::Info, kTarget, "received maximum payload size"), 1u);
}

TEST(PackedBytesPublisher, AnEventChannelGoneBeforeAnyConnectionFailsTheTask) {
  qmk_logger::testing::Capture capture;
  Running running(config(), {}, {.connected_event = false, .backend_connected = false});
  running.close_events();
  const auto ended = running.outcome();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().kind, PublisherErrorKind::SenderGone);
  EXPECT_EQ(ended->error().display(), "Sender is not alive anymore");
  EXPECT_TRUE(capture.contains(Level::Error, kTarget, "Sender is not alive anymore"));
  // It ends there and then, not as a task that finished its work.
  EXPECT_FALSE(capture.contains(Level::Info, kTarget, "Stopping packed publisher"));
}

// Started the way the probe starts its tasks, that failure is the task's own result: nothing
// escapes to the runtime, and the handle holds the error rather than a thrown failure.
TEST(PackedBytesPublisher, AnEventChannelGoneEndsASpawnedTaskAsFailed) {
  qmk_logger::testing::Capture capture;
  boost::asio::io_context io;
  auto [queue_tx, queue_rx] = publisher_queue::ElementQueue::create(4);
  auto [events_tx, events_rx] = runtime::make_watch(ConnectionEvent::disconnected());
  auto disconnected = std::make_shared<FakeState>();
  disconnected->connected = false;
  runtime::TaskHandle<std::expected<void, PublisherError>> task = runtime::spawn(
      boost::asio::make_strand(io),
      PackedBytesPublisher::run(PackedBytesPublisher(kSubject, config()), std::move(queue_rx),
                                std::make_unique<FakeBackend>(disconnected), std::move(events_rx)));
  std::thread runner([&io] { io.run(); });
  { auto gone = std::move(events_tx); }
  runner.join();  // the runtime ran out of work: nothing escaped it

  ASSERT_TRUE(task.is_finished());
  auto outcome = task.try_take();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->has_value()) << outcome->error().display();
  ASSERT_FALSE(outcome->value().has_value());
  EXPECT_EQ(outcome->value().error().display(), "Sender is not alive anymore");
  EXPECT_FALSE(capture.contains(Level::Warn, kTarget, "Packed publisher channel closed"));
}

// A retry pause ends with the next established connection instead of lasting its full delay,
// whether the batch waited for the connection or was refused.
TEST(PackedBytesPublisher, ARetryPauseEndsWhenTheConnectionIsEstablishedAgain) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "disconnected");
    qmk_logger::testing::Capture capture;
    Running running(config(1000, 3600), {}, {.backend_connected = refused});
    if (refused) running.backend().fail_next({"Error { status: 503, text: \"No responders\" }"});
    ASSERT_TRUE(running.queue().try_send(element(1, 5)));
    if (refused) {
      ASSERT_TRUE(running.backend().wait_for_attempts(1));
    } else {
      ASSERT_TRUE(capture.wait_for(Level::Warn, kTarget, "NATS disconnected, delaying publish"));
    }
    running.settle();
    running.backend().connected = true;
    running.send_event(ConnectionEvent::connected());
    // The clock stands still: only the connection can have ended the pause.
    ASSERT_TRUE(running.backend().wait_for_attempts(refused ? 2 : 1, seconds(10)));
    const PublisherMetrics m =
        running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 1; });
    EXPECT_EQ(m.transmitted_messages, 1u);
  }
}

// A batch whose acknowledgement is still awaited when the connection comes back goes out again
// at once under its id; the first attempt's late result changes nothing.
TEST(PackedBytesPublisher, ABatchInFlightAtAReconnectionIsSentAgainAtOnceUnderItsId) {
  for (const auto& [late_success, chaining] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(late_success ? "late success" : "late failure");
    SCOPED_TRACE(chaining ? "the back end sends the next batch itself" : "publish only");
    qmk_logger::testing::Capture capture;
    Running running(config(1000, 3600));
    running.backend().chaining = chaining;
    running.backend().hold_next();
    ASSERT_TRUE(running.queue().try_send(element(1, 5)));
    ASSERT_TRUE(running.backend().wait_for_attempts(1));
    running.send_event(ConnectionEvent::disconnected());
    running.send_event(ConnectionEvent::connected());
    // The clock stands still: only the reconnection can have sent it again.
    ASSERT_TRUE(running.backend().wait_for_attempts(2, seconds(10)));
    running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 1; });

    if (late_success) {
      running.backend().release_held({});
    } else {
      running.backend().release_held(std::unexpected(
          ::tarnwick::publisher::PublishError{"Error { status: 26, text: \"Timeout\" }"}));
    }
    const auto until = steady_clock::now() + kTimeout;
    while (!running.backend().held_finished() && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(running.backend().held_finished());
    ASSERT_TRUE(running.queue().try_send(element(2, 5)));
    ASSERT_TRUE(running.backend().wait_for_attempts(3));
    const PublisherMetrics m =
        running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_packages == 2; });

    const auto attempts = running.backend().attempts();
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].message_id, attempts[1].message_id);
    EXPECT_EQ(attempts[0].payload, attempts[1].payload);
    EXPECT_EQ(decode(attempts[1].payload), std::vector<PackedElement>{element(1, 5)});
    EXPECT_NE(attempts[2].message_id, attempts[1].message_id);
    EXPECT_EQ(decode(attempts[2].payload), std::vector<PackedElement>{element(2, 5)});
    EXPECT_EQ(m,
              (PublisherMetrics{0, 2, 2, attempts[1].payload.size() + attempts[2].payload.size()}));
    EXPECT_EQ(capture.count(Level::Warn, kTarget, "Publication failed"), 0u);
  }
}

// The batch after the one in flight is taken and encoded while the first awaits its
// acknowledgement. Whatever becomes of the first (refused and retried, or given up at a
// reconnection to a server with a smaller limit), the batches go out in the order of the
// queue, each under an id of its own kept across its retries, and each within the limit in force
// when it is sent.
TEST(PackedBytesPublisher, TheBatchPreparedInFlightFollowsWhatBecameOfTheFirst) {
  // Elements 1 and 2 fit a small limit together, 3 and 4 only one at a time.
  const std::vector<PackedElement> queued = {element(1, 1), element(2, 1), element(3, 8),
                                             element(4, 8), element(5, 1)};
  auto len = [&](std::size_t i) {
    return protobuf_messages::packed_element_len(queued[i].job_id, queued[i].bytes.size());
  };
  const std::uint64_t small_limit = len(0) + len(1);
  ASSERT_LT(small_limit, len(2) + len(3));
  ASSERT_GE(small_limit, len(2));
  for (const auto& [reconnect, chaining] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(reconnect ? "reconnection to a smaller limit" : "refused, then retried");
    SCOPED_TRACE(chaining ? "the back end sends the next batch itself" : "publish only");
    qmk_logger::testing::Capture capture;
    // Everything is queued before the first connection, so that the first take finds it all.
    Running running(config(2, 3600), queued,
                    {.connected_event = false, .backend_connected = false, .max_payload = 1000});
    running.backend().chaining = chaining;
    running.backend().hold_next();
    running.connect();
    ASSERT_TRUE(running.backend().wait_for_attempts(1));
    if (reconnect) {
      running.backend().max_payload = small_limit;
      running.send_event(ConnectionEvent::disconnected());
      running.send_event(ConnectionEvent::connected());
      ASSERT_TRUE(running.backend().wait_for_attempts(2, seconds(10)));
      running.backend().release_held({});
    } else {
      running.backend().release_held(
          std::unexpected(::tarnwick::publisher::PublishError{"refused"}));
    }
    const std::size_t expected_attempts = reconnect ? 5 : 4;
    // Ends the retry pause whenever the task has reached it.
    const auto until = steady_clock::now() + kTimeout;
    while (!running.backend().wait_for_attempts(expected_attempts, seconds(0)) &&
           steady_clock::now() < until) {
      running.clock().advance(seconds(3600));
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(running.backend().wait_for_attempts(expected_attempts))
        << running.backend().attempts().size() << " attempts; "
        << ::testing::PrintToString(messages(capture));
    running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_messages == 5; });
    const auto attempts = running.backend().attempts();
    ASSERT_EQ(attempts.size(), expected_attempts);
    // The first batch twice, under one id and with the same bytes.
    EXPECT_EQ(attempts[0].message_id, attempts[1].message_id);
    EXPECT_EQ(attempts[0].payload, attempts[1].payload);
    std::vector<std::vector<PackedElement>> batches;
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < attempts.size(); ++i) {
      batches.push_back(decode(attempts[i].payload));
      ids.push_back(attempts[i].message_id);
      if (reconnect) {
        EXPECT_LE(attempts[i].payload.size(), small_limit);
      }
    }
    std::vector<std::vector<PackedElement>> expected;
    if (reconnect) {
      expected = {{queued[0], queued[1]}, {queued[2]}, {queued[3]}, {queued[4]}};
    } else {
      expected = {{queued[0], queued[1]}, {queued[2], queued[3]}, {queued[4]}};
    }
    EXPECT_EQ(batches, expected);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  }
}

// A back end that can sends the prepared batch itself the moment the one in flight is
// acknowledged, and never before: the task only waits for it, under the id it was prepared with.
TEST(PackedBytesPublisher, ThePreparedBatchLeavesAtTheAcknowledgementOfTheOneInFlight) {
  qmk_logger::testing::Capture capture;
  const std::vector<PackedElement> queued = {element(1, 3), element(2, 3), element(3, 3),
                                             element(4, 3), element(5, 3)};
  Running running(config(2, 3600), queued, {.connected_event = false, .backend_connected = false});
  running.backend().chaining = true;
  running.backend().hold_next();
  running.connect();
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  // The next batch is prepared meanwhile, but waits for the acknowledgement.
  EXPECT_FALSE(running.backend().wait_for_attempts(2, seconds(1)));
  running.backend().release_held({});
  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_messages == 5; });
  const auto attempts = running.backend().attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(decode(attempts[0].payload), (std::vector<PackedElement>{queued[0], queued[1]}));
  EXPECT_EQ(decode(attempts[1].payload), (std::vector<PackedElement>{queued[2], queued[3]}));
  EXPECT_EQ(decode(attempts[2].payload), (std::vector<PackedElement>{queued[4]}));
  EXPECT_NE(attempts[0].message_id, attempts[1].message_id);
  EXPECT_NE(attempts[1].message_id, attempts[2].message_id);
  // Only the first was started by the task; each later one went out at the one before.
  EXPECT_EQ(running.backend().starts.load(), 1u);
  EXPECT_EQ(m.transmitted_packages, 3u);
  EXPECT_EQ(capture.count(Level::Debug, kTarget, "Attempting to publish packed bytes"), 3u);
}

// A batch that went out at the acknowledgement of the one before may have gone to the
// connection that was just lost: a reconnection reported by then sends it again at once, under
// its id, rather than after its time limit.
TEST(PackedBytesPublisher, ABatchSentAtAnAcknowledgementIsSentAgainWhenAReconnectionCameMeanwhile) {
  qmk_logger::testing::Capture capture;
  const std::vector<PackedElement> queued = {element(1, 3), element(2, 3), element(3, 3),
                                             element(4, 3)};
  Running running(config(2, 3600), queued, {.connected_event = false, .backend_connected = false});
  running.backend().chaining = true;
  running.backend().hold_next();
  running.connect();
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  // The follower is lost with the old connection (its answer never comes), and the task hears of
  // the reconnection together with the first batch's success.
  running.backend().after_follower_sent = [&running] {
    running.send_event(ConnectionEvent::disconnected());
    running.send_event(ConnectionEvent::connected());
  };
  running.backend().hold_next();
  running.backend().release_held({});
  ASSERT_TRUE(running.backend().wait_for_attempts(3, seconds(10)))
      << running.backend().attempts().size() << " attempts";
  running.backend().release_held({});
  running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_messages == 4; });
  const auto attempts = running.backend().attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[1].message_id, attempts[2].message_id);
  EXPECT_EQ(attempts[1].payload, attempts[2].payload);
  EXPECT_EQ(decode(attempts[2].payload), (std::vector<PackedElement>{queued[2], queued[3]}));
  EXPECT_NE(attempts[0].message_id, attempts[1].message_id);
}

// Elements queued while a batch is retried are taken during a retry, yet every retry carries
// exactly the elements of the first attempt under its id: a stream that stored the first one
// stores none of them twice.
TEST(PackedBytesPublisher, ARetryKeepsItsElementsWhenMoreWereTakenMeanwhile) {
  qmk_logger::testing::Capture capture;
  Running running(config(1000, 3600), {element(1, 5)},
                  {.connected_event = false, .backend_connected = false});
  running.backend().fail_next(::tarnwick::publisher::PublishError{"refused"});
  running.backend().fail_next(::tarnwick::publisher::PublishError{"refused"});
  running.connect();
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  ASSERT_TRUE(running.queue().try_send(element(2, 5)));
  ASSERT_TRUE(running.queue().try_send(element(3, 5)));
  const auto until = steady_clock::now() + kTimeout;
  while (!running.backend().wait_for_attempts(4, seconds(0)) && steady_clock::now() < until) {
    running.clock().advance(seconds(3600));
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(running.backend().wait_for_attempts(4));
  running.wait_metrics([](const PublisherMetrics& m) { return m.transmitted_messages == 3; });
  const auto attempts = running.backend().attempts();
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(attempts[i].message_id, attempts[0].message_id);
    EXPECT_EQ(attempts[i].payload, attempts[0].payload);
  }
  EXPECT_EQ(decode(attempts[0].payload), std::vector<PackedElement>{element(1, 5)});
  // The publisher may take element 2 before element 3 is queued, so the two can leave in one
  // batch or in two; either way each leaves once, under an id of its own.
  std::vector<PackedElement> after;
  for (std::size_t i = 3; i < attempts.size(); ++i) {
    EXPECT_NE(attempts[i].message_id, attempts[0].message_id);
    for (auto& e : decode(attempts[i].payload)) after.push_back(std::move(e));
  }
  EXPECT_EQ(after, (std::vector<PackedElement>{element(2, 5), element(3, 5)}));
}

// With a retry delay of 0 a disconnected publisher waits for the connection, and a refused batch
// waits the minimum pause: neither asks the connection or logs in a loop.
TEST(PackedBytesPublisher, AZeroRetryDelayWaitsForTheConnectionWithoutSpinning) {
  qmk_logger::testing::Capture capture;
  Running running(config(1000, 0), {element(1, 5)}, {.backend_connected = false});
  ASSERT_TRUE(capture.wait_for(Level::Warn, kTarget, "NATS disconnected, delaying publish"));
  running.settle();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_LE(running.backend().is_connected_calls.load(), 3u);
  EXPECT_EQ(capture.count(Level::Warn, kTarget, "NATS disconnected, delaying publish"), 1u);
  EXPECT_TRUE(running.backend().attempts().empty());
  running.backend().connected = true;
  running.send_event(ConnectionEvent::connected());
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
}

TEST(PackedBytesPublisher, AZeroRetryDelayPausesARefusedBatchForTheMinimum) {
  qmk_logger::testing::Capture capture;
  Running running(config(1000, 0));
  running.backend().fail_next({"Error { status: 503, text: \"No responders\" }"});
  ASSERT_TRUE(running.queue().try_send(element(1, 5)));
  ASSERT_TRUE(running.backend().wait_for_attempts(1));
  running.settle();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(running.backend().attempts().size(), 1u);
  running.clock().advance(kMinimumRefusalPause - milliseconds(1));
  running.settle();
  EXPECT_EQ(running.backend().attempts().size(), 1u);
  running.clock().advance(milliseconds(1));
  ASSERT_TRUE(running.backend().wait_for_attempts(2));
  EXPECT_EQ(capture.count(Level::Warn, kTarget, "Publication failed"), 1u);
}

// A long pause does not leave the load where it was when the pause began.
TEST(PackedBytesPublisher, TheLoadFollowsTheQueueDuringALongPause) {
  qmk_logger::testing::Capture capture;
  Running running(config(1000, 3600), {element(1, 5)}, {.backend_connected = false});
  ASSERT_TRUE(capture.wait_for(Level::Warn, kTarget, "NATS disconnected, delaying publish"));
  running.settle();
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(running.queue().try_send(element(i, 5)));
  running.clock().advance(kMetricsRefresh);
  const PublisherMetrics m =
      running.wait_metrics([](const PublisherMetrics& m) { return m.channel_load == 3; });
  EXPECT_EQ(m.transmitted_packages, 0u);
  EXPECT_TRUE(running.backend().attempts().empty());
}

// A stop drains the publisher: what is queued and buffered goes out, a reconnection within the
// bound is waited for, and the task ends without its queue being closed.
TEST(PackedBytesPublisher, ADrainPublishesEverythingAndEnds) {
  qmk_logger::testing::Capture capture;
  std::vector<PackedElement> queued;
  for (int i = 1; i <= 5; ++i) queued.push_back(element(i, 4));
  Running running(config(2, 5), queued, {.backend_connected = false});
  ASSERT_TRUE(capture.wait_for(Level::Warn, kTarget, "NATS disconnected, delaying publish"));
  running.settle();
  auto drained = running.drain(seconds(10));
  running.backend().connected = true;
  running.send_event(ConnectionEvent::connected());
  ASSERT_TRUE(running.finished());
  ASSERT_EQ(drained.wait_for(kTimeout), std::future_status::ready);
  std::vector<PackedElement> published;
  for (const auto& attempt : running.backend().attempts()) {
    for (auto& e : decode(attempt.payload)) published.push_back(std::move(e));
  }
  EXPECT_EQ(published, queued);
  EXPECT_EQ(capture.count(Level::Error, kTarget, "Unpublished elements lost at the stop"), 0u);
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Stopping packed publisher"));
  EXPECT_FALSE(capture.contains(Level::Warn, kTarget, "Packed publisher channel closed"));
}

// When the bound passes, or a second signal cuts the drain short, the publisher ends and counts
// what could not go, buffered and queued together, in one line with its subject.
TEST(PackedBytesPublisher, ADrainCutShortCountsWhatIsLeft) {
  for (const bool hurried : {false, true}) {
    SCOPED_TRACE(hurried ? "hurried" : "bound passed");
    qmk_logger::testing::Capture capture;
    Running running(config(2, 5), {element(1, 4), element(2, 4), element(3, 4)},
                    {.backend_connected = false});
    ASSERT_TRUE(capture.wait_for(Level::Warn, kTarget, "NATS disconnected, delaying publish"));
    running.settle();
    runtime::CancellationToken hurry;
    auto drained = running.drain(seconds(10), hurry);
    if (hurried) {
      hurry.cancel();
    } else {
      // The drain's bound runs from when it began: both it and the retry pause are waiting.
      ASSERT_TRUE(running.clock().wait_for_alarms(2, kAlarmTimeout));
      running.clock().advance(seconds(10));
    }
    ASSERT_TRUE(running.finished());
    ASSERT_EQ(drained.wait_for(kTimeout), std::future_status::ready);
    EXPECT_TRUE(running.backend().attempts().empty());
    ASSERT_EQ(capture.count(Level::Error, kTarget, "Unpublished elements lost at the stop"), 1u);
    for (const auto& event : capture.events()) {
      if (event.message != "Unpublished elements lost at the stop") continue;
      EXPECT_EQ(event.field("count"), "3");
      EXPECT_EQ(event.field("subject"), std::string("\"") + kSubject + "\"");
    }
  }
}

}  // namespace
}  // namespace tarnwick::publisher
