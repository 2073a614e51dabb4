/*
 * Feeds hand-built module messages to an Arbitrator and checks which of two bounded queues each
 * one lands in, under which job id, and what is logged on the way. A typical test builds a Queues,
 * takes an arbitrator from it, calls arbitrate, then drains the receiving ends and decodes the
 * packed bytes back into a JobDataMessage. A Capture has to exist before the call whose log lines
 * are checked. A full or closed queue shows only in the log, as arbitrate still returns a value;
 * an unsupported protocol or a message without a kind comes back as an error.
 */
#include "tarnwick/arbitrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qmk_logger/capture.h"

namespace tarnwick {

namespace {

using autogen::momo::MomoMessage;
using autogen::next::JobDataMessage;
using qmk_logger::Level;
using qmk_logger::testing::Capture;
using tarnwick::Arbitrator;
using tarnwick::ArbitratorError;
using tarnwick::ArbitratorErrorKind;
using tarnwick::publisher_queue::PackedElement;
using ::testing::EndsWith;

// Compared exactly with the target of captured events and spans, so renaming the target in the
// arbitrator breaks the log checks here.
constexpr const char* kTarget = "tarnwick::arbitrator";

// Both queues of a test, with their receiving ends kept here.
struct Queues {
  // Sixteen slots are more than the tests with default queues fill; the tests about drops pass 1
  // for the job queue.
  explicit Queues(std::size_t job_capacity = 16, std::size_t fastlane_capacity = 16) {
    auto [job_tx, job_rx] = publisher_queue::ElementQueue::create(job_capacity);
    auto [fast_tx, fast_rx] = publisher_queue::ElementQueue::create(fastlane_capacity);
    job_sender.emplace(std::move(job_tx));
    fastlane_sender.emplace(std::move(fast_tx));
    job.emplace(std::move(job_rx));
    fastlane.emplace(std::move(fast_rx));
  }

  // Protocol 4 goes through create, which is given no number, so the default is tested along with
  // the routing. The senders stay in this object, so a test can ask for several arbitrators on the
  // same queues.
  Arbitrator arbitrator(std::int32_t protocol = 4) {
    return protocol == 4 ? Arbitrator::create(*job_sender, *fastlane_sender)
                         : Arbitrator::with_protocol(*job_sender, *fastlane_sender, protocol);
  }

  // Takes elements in queue order until try_recv gives nothing, so a later drain sees only what
  // was sent in between.
  static std::vector<PackedElement> drain(publisher_queue::ElementQueue::Receiver& rx) {
    std::vector<PackedElement> out;
    while (auto element = rx.try_recv()) out.push_back(std::move(*element));
    return out;
  }

  // Optional because each pair comes out of one create call and can only be moved in once the
  // constructor body runs.
  std::optional<publisher_queue::ElementQueue::Sender> job_sender;
  std::optional<publisher_queue::ElementQueue::Sender> fastlane_sender;
  // Resetting a receiver closes its queue, which is how a test provokes the closed-channel
  // message.
  std::optional<publisher_queue::ElementQueue::Receiver> job;
  std::optional<publisher_queue::ElementQueue::Receiver> fastlane;
};

// Bytes that do not decode fail the test but still give an empty message, so the caller's checks
// run on default values instead of reading an empty result.
JobDataMessage decode_job_data(const PackedElement& element) {
  auto decoded = protobuf_messages::decode<JobDataMessage>(
      std::span<const std::uint8_t>(element.bytes.data(), element.bytes.size()));
  EXPECT_TRUE(decoded.has_value());
  return decoded ? std::move(*decoded) : JobDataMessage();
}

// The timestamp is in milliseconds since 1970; 0 makes the arbitrator put in the current time.
MomoMessage sensor_result(std::int32_t id, std::int64_t timestamp) {
  MomoMessage message;
  auto& result = *message.mutable_sensor_result();
  result.set_sensor_id(id);
  result.set_message("ok");
  result.set_timestamp(timestamp);
  // One channel makes the later equality check cover a repeated nested field too.
  result.add_channel()->set_id(1);
  return message;
}

MomoMessage check_result(std::int32_t id) {
  MomoMessage message;
  message.mutable_check_result()->set_check_id(id);
  message.mutable_check_result()->set_success(true);
  return message;
}

// Truncates the system clock to whole milliseconds, the unit of the stamps, so a stamp taken
// between two calls lies within their values, both ends included.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum class Lane { JobData, Fastlane };

// One message kind with everything expected of its routing.
struct RouteCase {
  std::string_view name;
  // A function rather than a message, so that no protobuf object is built during static
  // initialisation of the table.
  std::function<MomoMessage()> make;
  Lane lane;
  std::int32_t job_id;
  // Name of the id field in the trace event, whose value must equal job_id. Both meta-scan kinds
  // use meta_id, although the number is their sensor_id.
  std::string_view trace_field;
  std::string_view kind;
  // A new channel has RESULT_NOT_SET here, because it travels in channel_definitions instead of
  // the result.
  JobDataMessage::ResultCase result;
};

// Each row has its own id, and the request ids 99 and 98 differ from the sensor ids 13 and 14, so
// a job id taken from the wrong field is noticed.
const RouteCase kRouteCases[] = {
    {"persistent data under its sensor_id",
     [] {
       MomoMessage m;
       m.mutable_persistent_data()->set_sensor_id(11);
       m.mutable_persistent_data()->set_key("counter");
       m.mutable_persistent_data()->set_value("1");
       return m;
     },
     Lane::JobData, 11, "sensor_id", "PersistentData", JobDataMessage::kPersistentData},
    {"new channel under its sensor_id, without a result",
     [] {
       MomoMessage m;
       m.mutable_new_channel()->set_sensor_id(12);
       m.mutable_new_channel()->set_channel_id(3);
       m.mutable_new_channel()->set_name("latency");
       return m;
     },
     Lane::JobData, 12, "sensor_id", "NewChannel", JobDataMessage::RESULT_NOT_SET},
    {"meta-scan progress under its sensor_id, not its request_id",
     [] {
       MomoMessage m;
       m.mutable_meta_progress()->set_sensor_id(13);
       m.mutable_meta_progress()->set_request_id(99);
       m.mutable_meta_progress()->set_percent(50);
       return m;
     },
     Lane::Fastlane, 13, "meta_id", "MetaProgress", JobDataMessage::kMetaProgress},
    {"meta-scan result under its sensor_id, not its request_id",
     [] {
       MomoMessage m;
       m.mutable_meta_result()->set_sensor_id(14);
       m.mutable_meta_result()->set_request_id(98);
       m.mutable_meta_result()->add_entries()->set_meta_sensor_name("row");
       return m;
     },
     Lane::Fastlane, 14, "meta_id", "MetaResult", JobDataMessage::kMetaResult},
    {"check result under its check_id", [] { return check_result(15); }, Lane::Fastlane, 15,
     "check_id", "CheckResult", JobDataMessage::kCheckResult},
    {"sensor result under its sensor_id", [] { return sensor_result(16, 1700000000000); },
     Lane::JobData, 16, "sensor_id", "SensorResult", JobDataMessage::kSensorResult},
};

// Sends one message per row and follows it to the end: the check result with id 15, for example,
// must be the single fastlane element with job_id 15, while the job queue stays empty.
TEST(Arbitrator, RoutesEveryResultKindToItsQueue) {
  for (const RouteCase& c : kRouteCases) {
    SCOPED_TRACE(c.name);
    // Queues and capture are new for each row, so the element counts and trace events below belong
    // to this message alone.
    Queues queues;
    Capture capture;
    // Kept const and passed by name, so it can be compared with what comes out of the queue.
    const MomoMessage original = c.make();
    ASSERT_TRUE(queues.arbitrator().arbitrate(original).has_value());

    auto job = Queues::drain(*queues.job);
    auto fastlane = Queues::drain(*queues.fastlane);
    auto& taken = c.lane == Lane::JobData ? job : fastlane;
    auto& other = c.lane == Lane::JobData ? fastlane : job;
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(taken[0].job_id, c.job_id);

    const JobDataMessage data = decode_job_data(taken[0]);
    EXPECT_TRUE(data.entries().empty());
    EXPECT_EQ(data.result_case(), c.result);
    // Only a sensor result carries a time text, and its value is the subject of the timestamp
    // tests below.
    if (c.result != JobDataMessage::kSensorResult) {
      EXPECT_EQ(data.time(), "");
    }
    // The case was compared above, so the payload accessor used here matches what is set. A new
    // channel falls to the default and is compared after the switch.
    switch (c.result) {
      case JobDataMessage::kPersistentData:
        EXPECT_TRUE(protobuf_messages::equals(data.persistent_data(), original.persistent_data()));
        break;
      case JobDataMessage::kMetaProgress:
        EXPECT_TRUE(protobuf_messages::equals(data.meta_progress(), original.meta_progress()));
        break;
      case JobDataMessage::kMetaResult:
        EXPECT_TRUE(protobuf_messages::equals(data.meta_result(), original.meta_result()));
        break;
      case JobDataMessage::kCheckResult:
        EXPECT_TRUE(protobuf_messages::equals(data.check_result(), original.check_result()));
        break;
      case JobDataMessage::kSensorResult:
        EXPECT_TRUE(protobuf_messages::equals(data.sensor_result(), original.sensor_result()));
        break;
      default:
        break;
    }
    if (c.kind == "NewChannel") {
      ASSERT_TRUE(data.has_channel_definitions());
      EXPECT_TRUE(data.channel_definitions().tables().empty());
      ASSERT_EQ(data.channel_definitions().new_channels_size(), 1);
      EXPECT_TRUE(protobuf_messages::equals(data.channel_definitions().new_channels(0),
                                            original.new_channel()));
    } else {
      EXPECT_FALSE(data.has_channel_definitions());
    }

    // Guards against a loop that matches no event and would otherwise pass without checking
    // anything.
    bool traced = false;
    for (const auto& event : capture.events()) {
      // The routing trace has fields but no text, which tells it from other lines.
      if (event.level != Level::Trace || event.target != kTarget || !event.message.empty()) {
        continue;
      }
      traced = true;
      EXPECT_EQ(event.field(c.trace_field), std::to_string(c.job_id));
      // Text fields are captured with their quotes and numbers without, hence the added quotes
      // here and none around the id.
      EXPECT_EQ(event.field("kind"), "\"" + std::string(c.kind) + "\"");
      EXPECT_EQ(event.fields.size(), 2u);
    }
    EXPECT_TRUE(traced);
  }
}

TEST(Arbitrator, WorksInsideItsSpans) {
  Queues queues;
  Capture capture;
  // Made after the capture, because the span entered during construction is the first of the three
  // expected.
  Arbitrator arbitrator = queues.arbitrator();
  ASSERT_TRUE(arbitrator.arbitrate(check_result(21)).has_value());

  std::vector<std::string> entered;
  for (const auto& span : capture.span_events()) {
    // Only entering counts; other span events would add entries to the list.
    if (span.kind != qmk_logger::testing::CapturedSpanEvent::Kind::Enter) continue;
    EXPECT_EQ(span.level, Level::Trace);
    EXPECT_EQ(span.target, kTarget);
    // Asserted rather than expected, since fields[0] is read next.
    ASSERT_EQ(span.fields.size(), 1u);
    entered.push_back(span.name + " " + span.fields[0].first + "=" + span.fields[0].second);
  }
  // The order matters too: construction first, then arbitrate, then the sending with the job id.
  EXPECT_EQ(entered, (std::vector<std::string>{"new protocol=4", "arbitrate protocol=4",
                                               "send_packed job_id=21"}));
}

// Zero is the protobuf default and counts as no timestamp, so it is replaced by the time of the
// call, without a fixed value to compare with.
TEST(Arbitrator, SensorResultWithoutTimestampIsStampedNow) {
  Queues queues;
  const std::int64_t before = now_millis();
  ASSERT_TRUE(queues.arbitrator().arbitrate(sensor_result(5, 0)).has_value());
  const std::int64_t after = now_millis();

  auto job = Queues::drain(*queues.job);
  ASSERT_EQ(job.size(), 1u);
  const JobDataMessage data = decode_job_data(job[0]);
  const std::int64_t stamped = data.sensor_result().timestamp();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  // The text is the same instant at full precision: its whole seconds and first three fraction
  // digits are the millisecond stamp.
  const std::string whole = protobuf_messages::rfc3339_text(stamped / 1000, 0);
  // Cutting the six characters of the offset leaves date and whole seconds, such as
  // 2023-11-14T22:13:20.
  const std::string seconds_part = whole.substr(0, whole.size() - std::string("+00:00").size());
  EXPECT_EQ(data.time().substr(0, seconds_part.size()), seconds_part) << data.time();
  EXPECT_THAT(data.time(), EndsWith("+00:00"));
  // Picks the three millisecond digits: for a stamp ending in 123, 123 / 100 gives 1, 23 / 10
  // gives 2 and the last digit is 3. Leading zeros are kept, so 7 ms becomes 007.
  const char millis_digits[4] = {static_cast<char>('0' + stamped % 1000 / 100),
                                 static_cast<char>('0' + stamped % 100 / 10),
                                 static_cast<char>('0' + stamped % 10), '\0'};
  // A longer text has a fraction, of which only the dot and three digits are compared, since finer
  // digits may follow. Without a fraction the milliseconds must be zero.
  if (data.time().size() > seconds_part.size() + std::string("+00:00").size()) {
    EXPECT_EQ(data.time().substr(seconds_part.size(), 4), std::string(".") + millis_digits);
  } else {
    EXPECT_EQ(stamped % 1000, 0);
  }
}

TEST(Arbitrator, ModuleTimestampsAreMillisecondsSince1970) {
  struct Case {
    std::int64_t timestamp;
    std::string_view time;
  };
  // Covers a whole second, a fraction, a time before 1970, and the last and first milliseconds of
  // the years 9999 and 0, which are still accepted. Zero is left out because it means no
  // timestamp.
  const Case cases[] = {
      {1700000000000, "2023-11-14T22:13:20+00:00"},
      {1700000000123, "2023-11-14T22:13:20.123+00:00"},
      {-1000, "1969-12-31T23:59:59+00:00"},
      {253402300799999, "9999-12-31T23:59:59.999+00:00"},
      {-62167219200000, "0000-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    Queues queues;
    Capture capture;
    ASSERT_TRUE(queues.arbitrator().arbitrate(sensor_result(6, c.timestamp)).has_value());
    auto job = Queues::drain(*queues.job);
    ASSERT_EQ(job.size(), 1u);
    const JobDataMessage data = decode_job_data(job[0]);
    // An accepted timestamp passes through unchanged; only the time text is derived from it.
    EXPECT_EQ(data.sensor_result().timestamp(), c.timestamp);
    EXPECT_EQ(data.time(), c.time);
    EXPECT_EQ(capture.count(Level::Error, kTarget,
                            "invalid timestamp " + std::to_string(c.timestamp) + ", overwrite"),
              0u);
  }
}

TEST(Arbitrator, InvalidTimestampIsOverwrittenWithNow) {
  // The last two values lie one millisecond outside the limits accepted in the test above:
  // 253402300799999 + 1 and -62167219200000 - 1. The first two are the extremes of the type, where
  // careless arithmetic would overflow.
  const std::int64_t cases[] = {std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(), 253402300800000,
                                -62167219200001};
  for (const std::int64_t timestamp : cases) {
    SCOPED_TRACE(timestamp);
    Queues queues;
    Capture capture;
    const std::int64_t before = now_millis();
    ASSERT_TRUE(queues.arbitrator().arbitrate(sensor_result(7, timestamp)).has_value());
    const std::int64_t after = now_millis();
    EXPECT_EQ(capture.count(Level::Error, kTarget,
                            "invalid timestamp " + std::to_string(timestamp) + ", overwrite"),
              1u);
    auto job = Queues::drain(*queues.job);
    ASSERT_EQ(job.size(), 1u);
    const JobDataMessage data = decode_job_data(job[0]);
    EXPECT_GE(data.sensor_result().timestamp(), before);
    EXPECT_LE(data.sensor_result().timestamp(), after);
    // Shows that the text comes from the new stamp and not from the refused value; the comparisons
    // above already bound the exact time.
    EXPECT_EQ(data.time().substr(0, 2), "20");
    EXPECT_THAT(data.time(), EndsWith("+00:00"));
  }
}

// stamp_now does not judge the value itself: -5 lies between timestamps the arbitrator accepts,
// yet it is logged and replaced. The returned time point and the overwritten number must be the
// same instant, the latter cut to milliseconds.
TEST(Arbitrator, StampNowLogsAndOverwrites) {
  Capture capture;
  std::int64_t timestamp = -5;
  const auto before = std::chrono::system_clock::now();
  const auto stamped = tarnwick::stamp_now(timestamp);
  EXPECT_GE(stamped, before);
  EXPECT_EQ(
      timestamp,
      std::chrono::duration_cast<std::chrono::milliseconds>(stamped.time_since_epoch()).count());
  // The line names the old value, so it has to be taken before the overwrite.
  EXPECT_TRUE(capture.contains(Level::Error, kTarget, "invalid timestamp -5, overwrite"));
}

// With one slot, the first result fills the job queue and the second is dropped, although
// arbitrate reports success for both. The queued result stays and the newcomer is lost, and the
// fastlane is not affected.
TEST(Arbitrator, FullJobDataQueueDropsWhileFastlaneStillTakes) {
  Queues queues(1, 4);
  Arbitrator arbitrator = queues.arbitrator();
  Capture capture;
  ASSERT_TRUE(arbitrator.arbitrate(sensor_result(1, 0)).has_value());
  ASSERT_TRUE(arbitrator.arbitrate(sensor_result(2, 0)).has_value());
  ASSERT_TRUE(arbitrator.arbitrate(check_result(3)).has_value());
  EXPECT_EQ(capture.count(Level::Error, kTarget, "Failed publishing data: channel full"), 1u);

  auto job = Queues::drain(*queues.job);
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0].job_id, 1);
  auto fastlane = Queues::drain(*queues.fastlane);
  ASSERT_EQ(fastlane.size(), 1u);
  EXPECT_EQ(fastlane[0].job_id, 3);
}

// A queue that stays full drops every result: the first drop has a line of its own, the rest are
// counted into summaries with the subject (at most one a second, and one when the queue takes a
// result again), and every drop is counted exactly once.
TEST(Arbitrator, ARunOfDropsIsLoggedOnceAndSummarised) {
  Queues queues(1, 4);
  // The subjects given here are what the summaries must show.
  Arbitrator arbitrator = Arbitrator::create(*queues.job_sender, *queues.fastlane_sender,
                                             "probe.x.jobs.data", "probe.x.fastlane");
  Capture capture;
  ASSERT_TRUE(arbitrator.arbitrate(sensor_result(1, 0)).has_value());
  constexpr int kDropped = 1000;
  // Nothing drains the queue during the loop, so each of these results is dropped.
  for (int i = 0; i < kDropped; ++i) {
    ASSERT_TRUE(arbitrator.arbitrate(sensor_result(2, 0)).has_value());
  }
  // Frees the only slot. Otherwise the next result would be dropped as well, and the summary that
  // follows a recovery would not be written.
  ASSERT_EQ(Queues::drain(*queues.job).size(), 1u);
  ASSERT_TRUE(arbitrator.arbitrate(sensor_result(3, 0)).has_value());

  std::vector<qmk_logger::testing::CapturedEvent> lines;
  for (const auto& event : capture.events()) {
    if (event.message == "Failed publishing data: channel full") lines.push_back(event);
  }
  ASSERT_GE(lines.size(), 2u);
  // Leaves room for a few once-a-second summaries on a slow machine, while a line for each drop
  // would give 1000.
  EXPECT_LT(lines.size(), 10u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].field("job_id"), "2");
  EXPECT_EQ(lines[0].field("count"), std::nullopt);
  std::uint64_t summarised = 0;
  // Starts at 1, since the first line reports its own drop and has no count.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].field("subject"), "\"probe.x.jobs.data\"");
    summarised += std::stoull(lines[i].field("count").value_or("0"));
  }
  // 1000 drops less the one with its own line leaves 999 for the summaries. A summary without a
  // count adds 0 and so makes the total fall short.
  EXPECT_EQ(summarised, kDropped - 1u);
}

TEST(Arbitrator, ClosedQueueDropsWithItsOwnMessage) {
  Queues queues;
  Arbitrator arbitrator = queues.arbitrator();
  // Destroys the receiving end while the arbitrator still has its sender.
  queues.fastlane.reset();
  Capture capture;
  EXPECT_TRUE(arbitrator.arbitrate(check_result(4)).has_value());
  EXPECT_TRUE(capture.contains(Level::Error, kTarget, "Failed publishing data: channel closed"));
  EXPECT_FALSE(capture.contains(Level::Error, kTarget, "Failed publishing data: channel full"));
}

TEST(Arbitrator, OnlyProtocolFourIsRouted) {
  Queues queues;
  // The neighbours of 4 on both sides, plus zero and a negative number.
  for (const std::int32_t protocol : {0, 3, 5, -1}) {
    SCOPED_TRACE(protocol);
    Arbitrator arbitrator = queues.arbitrator(protocol);
    EXPECT_EQ(arbitrator.protocol(), protocol);
    // The comparison covers the number as well as the kind of error.
    const ArbitratorError expected{ArbitratorErrorKind::UnsupportedProtocol, protocol};
    // Checked before the kind: also a message without one gets this answer.
    for (const MomoMessage& message : {sensor_result(1, 0), check_result(2), MomoMessage()}) {
      auto routed = arbitrator.arbitrate(message);
      ASSERT_FALSE(routed.has_value());
      EXPECT_EQ(routed.error(), expected);
      EXPECT_EQ(routed.error().debug(), "UnsupportedProtocol(" + std::to_string(protocol) + ")");
    }
  }
  // None of the twelve calls, four protocols with three messages each, may have queued anything.
  EXPECT_TRUE(Queues::drain(*queues.job).empty());
  EXPECT_TRUE(Queues::drain(*queues.fastlane).empty());
  EXPECT_EQ(queues.arbitrator().protocol(), 4);
}

// With the supported protocol the check goes on to the kind, so the same empty message now gives
// NoKind.
TEST(Arbitrator, MessageWithoutKind) {
  Queues queues;
  auto routed = queues.arbitrator().arbitrate(MomoMessage());
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error().kind, ArbitratorErrorKind::NoKind);
  EXPECT_EQ(routed.error().debug(), "NoKind");
}

// Both kinds count as handled, so the caller gets no error, but they end in an error line instead
// of a queue.
TEST(Arbitrator, LogsAndDescriptionsAreNotRouted) {
  Queues queues;
  Capture capture;
  MomoMessage log;
  log.mutable_log()->mutable_runtime()->mutable_log()->set_message("hello");
  EXPECT_TRUE(queues.arbitrator().arbitrate(log).has_value());
  EXPECT_TRUE(capture.contains(Level::Error, kTarget,
                               "unexpected log " + protobuf_messages::debug_string(log.log())));

  MomoMessage description;
  description.mutable_module_information()->mutable_meta_data()->set_name("ping");
  EXPECT_TRUE(queues.arbitrator().arbitrate(description).has_value());
  EXPECT_TRUE(capture.contains(Level::Error, kTarget, "Unexpected MIM"));

  EXPECT_TRUE(Queues::drain(*queues.job).empty());
  EXPECT_TRUE(Queues::drain(*queues.fastlane).empty());
}

// Each thread sends under its own number as sensor_id and counts its values up. Elements of
// different threads may mix freely, but those of one thread must arrive in the order sent.
TEST(Arbitrator, ManyThreadsKeepTheirOwnOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Room for all 1600 results, because nothing is drained before the threads are joined and a full
  // queue would drop some.
  Queues queues(kThreads * kPerThread, kThreads * kPerThread);
  // One const arbitrator is shared by reference, so arbitrate has to work from several threads at
  // once.
  const Arbitrator arbitrator = queues.arbitrator();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&arbitrator, t] {
      for (int i = 0; i < kPerThread; ++i) {
        MomoMessage message;
        message.mutable_persistent_data()->set_sensor_id(t);
        message.mutable_persistent_data()->set_value(std::to_string(i));
        EXPECT_TRUE(arbitrator.arbitrate(std::move(message)).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // The value expected next from each thread: if next[3] is 5, the next element with job_id 3 must
  // carry "5", and the entry becomes 6.
  std::vector<int> next(kThreads, 0);
  for (const PackedElement& element : Queues::drain(*queues.job)) {
    const JobDataMessage data = decode_job_data(element);
    // The id is used as an index below, so its range is asserted first.
    ASSERT_GE(element.job_id, 0);
    ASSERT_LT(element.job_id, kThreads);
    EXPECT_EQ(data.persistent_data().value(), std::to_string(next[element.job_id]++));
  }
  // Finds losses at the end of a sequence, which the order check alone would miss.
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST(ArbitratorSlot, SetOnceThenReadAnywhere) {
  // Never destroyed, like the process-wide slot.
  static auto* slot = new tarnwick::ArbitratorSlot();
  EXPECT_EQ(slot->get(), nullptr);
  Queues queues;
  slot->set(queues.arbitrator());
  const Arbitrator* seen = nullptr;
  std::thread reader([&seen] { seen = slot->get(); });
  // The join orders the reader's write before the checks, so a plain pointer is enough.
  reader.join();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen, slot->get());
  EXPECT_EQ(seen->protocol(), 4);

  // Makes googletest start the program afresh for the death test instead of only forking, which
  // matters where threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fresh process runs this test from its beginning, so the slot is already set there and this
  // second set must end it.
  EXPECT_DEATH(slot->set(queues.arbitrator()), "arbitrator already set");
}

}  // namespace

}  // namespace tarnwick
