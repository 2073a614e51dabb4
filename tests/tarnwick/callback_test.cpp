/*
 * Hands encoded module messages to the callback and checks what becomes of them: queued, logged or
 * dropped. The tests of deliver pass a context number, the bytes, a fixed module table and an
 * arbitrator pointer, so each can be varied without process-wide state. The context is an index
 * into the table, and the name found there qualifies texts and log lines. The tests at the end go
 * through the C function on_momo_message, which is given neither table nor arbitrator and relies
 * on this program never setting them. Those that end the process or change its standard output run
 * as death tests.
 */
#include "tarnwick/callback.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qmk_logger/capture.h"
#include "qmk_logger/init.h"

namespace tarnwick {

namespace {

using autogen::momo::MomoMessage;
using autogen::next::JobDataMessage;
using qmk_logger::Level;
using qmk_logger::testing::Capture;
using tarnwick::Arbitrator;
using tarnwick::deliver;
using tarnwick::publisher_queue::PackedElement;

constexpr const char* kCallback = "tarnwick::callback";
// Lines logged by modules and refused descriptions appear under this target, the callback's own
// complaints under the one above.
constexpr const char* kLogging = "tarnwick::callback::momo_logging";

// A key table of two modules, never destroyed (like the process-wide one, it frees nothing).
const momo::PluginContexts& two_modules() {
  // Built once, on the first call. The order of the keys gives the contexts: 0 is acme.ping, 1 is
  // acme.dns, and 2 is the first one outside.
  static const momo::PluginContexts* table = [] {
    auto* made = new momo::PluginContexts();
    const std::vector<std::string> keys = {"acme.ping", "acme.dns"};
    made->append(keys);
    return made;
  }();
  return *table;
}

std::vector<std::uint8_t> bytes_of(const MomoMessage& message) {
  return protobuf_messages::encode_to_vec(message);
}

// The senders move into the arbitrator, so a test keeps just the arbitrator and the two receiving
// ends.
struct Lanes {
  Lanes() {
    auto [job_tx, job_rx] = publisher_queue::ElementQueue::create(16);
    auto [fast_tx, fast_rx] = publisher_queue::ElementQueue::create(16);
    arbitrator.emplace(Arbitrator::create(std::move(job_tx), std::move(fast_tx)));
    job.emplace(std::move(job_rx));
    fastlane.emplace(std::move(fast_rx));
  }

  static std::vector<JobDataMessage> drain(publisher_queue::ElementQueue::Receiver& rx,
                                           std::vector<std::int32_t>* ids = nullptr) {
    std::vector<JobDataMessage> out;
    while (auto element = rx.try_recv()) {
      // The id is noted before decoding, so after a failed decode the ids outnumber the returned
      // messages.
      if (ids) ids->push_back(element->job_id);
      auto decoded = protobuf_messages::decode<JobDataMessage>(
          std::span<const std::uint8_t>(element->bytes.data(), element->bytes.size()));
      EXPECT_TRUE(decoded.has_value());
      if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
  }

  std::optional<Arbitrator> arbitrator;
  std::optional<publisher_queue::ElementQueue::Receiver> job;
  std::optional<publisher_queue::ElementQueue::Receiver> fastlane;
};

// The fixed, valid timestamp makes the time text predictable and keeps the overwrite line out of
// the captures.
MomoMessage sensor_result(std::int32_t id, std::string_view text) {
  MomoMessage m;
  m.mutable_sensor_result()->set_sensor_id(id);
  m.mutable_sensor_result()->set_message(std::string(text));
  m.mutable_sensor_result()->set_timestamp(1700000000000);
  return m;
}

TEST(Callback, ResultIsQualifiedWithItsModuleAndRouted) {
  Lanes lanes;
  MomoMessage channel;
  channel.mutable_new_channel()->set_sensor_id(9);
  channel.mutable_new_channel()->set_name("latency");
  channel.mutable_new_channel()->set_value_lookup_name("states");
  MomoMessage progress;
  progress.mutable_meta_progress()->set_sensor_id(10);
  progress.mutable_meta_progress()->set_message("half #:way");

  // Context 1 here and 0 below, so a name taken from the wrong entry shows in the result.
  deliver(1, bytes_of(sensor_result(8, "ok #:status")), two_modules(), &*lanes.arbitrator);
  deliver(0, bytes_of(channel), two_modules(), &*lanes.arbitrator);
  deliver(0, bytes_of(progress), two_modules(), &*lanes.arbitrator);

  std::vector<std::int32_t> ids;
  auto job = Lanes::drain(*lanes.job, &ids);
  ASSERT_EQ(job.size(), 2u);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{8, 9}));
  // The key is put between the marker and the name: "#:status" from context 1 becomes
  // "#:acme.dns.status".
  EXPECT_EQ(job[0].sensor_result().message(), "ok #:acme.dns.status");
  EXPECT_EQ(job[0].time(), "2023-11-14T22:13:20+00:00");
  const auto& defined = job[1].channel_definitions().new_channels(0);
  // The display text is made from marker, key, name and brackets, while the plain name stays as
  // the module sent it.
  EXPECT_EQ(defined.display(), "#:acme.ping.latency[]");
  EXPECT_EQ(defined.value_lookup_name(), "acme.ping.states");
  EXPECT_EQ(defined.name(), "latency");
  auto fastlane = Lanes::drain(*lanes.fastlane);
  ASSERT_EQ(fastlane.size(), 1u);
  // The same marker in a progress message is left alone.
  EXPECT_EQ(fastlane[0].meta_progress().message(), "half #:way");
}

// 2 is the first index past the two entries, and the largest 64-bit value catches a bounds check
// that narrows or overflows. Messages are still handled, only without a module name.
TEST(Callback, ContextsOutsideTheTableHaveNoIdentity) {
  for (const std::uint64_t context :
       {std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(context);
    Lanes lanes;
    Capture capture;
    MomoMessage channel;
    channel.mutable_new_channel()->set_sensor_id(4);
    channel.mutable_new_channel()->set_name("latency");
    channel.mutable_new_channel()->set_value_lookup_name("states");
    deliver(context, bytes_of(sensor_result(3, "ok #:status")), two_modules(), &*lanes.arbitrator);
    deliver(context, bytes_of(channel), two_modules(), &*lanes.arbitrator);
    const std::uint8_t garbage[] = {0x2a, 0x05, 0x10};
    deliver(context, garbage, two_modules(), &*lanes.arbitrator);
    MomoMessage line;
    line.mutable_log()->mutable_runtime()->mutable_log()->set_message("hi");
    line.mutable_log()->mutable_runtime()->mutable_log()->set_severity(autogen::momo::Info);
    deliver(context, bytes_of(line), two_modules(), &*lanes.arbitrator);

    auto job = Lanes::drain(*lanes.job);
    // Two of the four calls reach the queue; the undecodable bytes are dropped and the log line
    // goes to the log.
    ASSERT_EQ(job.size(), 2u);
    EXPECT_EQ(job[0].sensor_result().message(), "ok #:status");
    EXPECT_EQ(job[1].channel_definitions().new_channels(0).display(), "#:latency[]");
    EXPECT_EQ(job[1].channel_definitions().new_channels(0).value_lookup_name(), "states");
    EXPECT_TRUE(capture.contains(Level::Debug, kCallback, "Could not decode message (None)"));
    EXPECT_TRUE(capture.contains(Level::Info, kLogging, "unknown/runtime INFO: hi"));
  }
}

TEST(Callback, UndecodableBytesAreDroppedWithTheirModule) {
  Lanes lanes;
  Capture capture;
  // A length-delimited field whose length runs past the end, and text that is not UTF-8.
  const std::vector<std::vector<std::uint8_t>> broken = {
      {0x2a, 0x05, 0x10}, {0x2a, 0x03, 0x1a, 0x01, 0xff}, {0xff}};
  for (const auto& bytes : broken) deliver(0, bytes, two_modules(), &*lanes.arbitrator);
  // The known module is named here, where a context outside the table gives None.
  EXPECT_EQ(
      capture.count(Level::Debug, kCallback, "Could not decode message (Some(\"acme.ping\"))"),
      broken.size());
  // The total equals the number of broken inputs, so nothing else was logged, such as an
  // arbitrator failure.
  EXPECT_EQ(capture.events().size(), broken.size());
  EXPECT_TRUE(Lanes::drain(*lanes.job).empty());
  EXPECT_TRUE(Lanes::drain(*lanes.fastlane).empty());
}

// An empty input is a valid protobuf encoding with no field set, so decoding succeeds and it is
// the arbitrator that refuses the message.
TEST(Callback, NoBytesIsAMessageWithoutKind) {
  Lanes lanes;
  {
    Capture capture;
    deliver(0, {}, two_modules(), &*lanes.arbitrator);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Error);
    EXPECT_EQ(events[0].target, kCallback);
    EXPECT_EQ(events[0].message, "arbitrator failed");
    EXPECT_EQ(events[0].field("error"), "NoKind");
  }
  {
    // Before the arbitrator is set the same call is dropped without a trace.
    Capture capture;
    deliver(0, {}, two_modules(), nullptr);
    deliver(0, bytes_of(sensor_result(1, "x")), two_modules(), nullptr);
    // Both an empty message and a good result vanish silently while there is no arbitrator.
    EXPECT_TRUE(capture.events().empty());
  }
  EXPECT_TRUE(Lanes::drain(*lanes.job).empty());
}

TEST(Callback, ArbitratorFailureIsLoggedWithItsDebugForm) {
  auto [job_tx, job_rx] = publisher_queue::ElementQueue::create(4);
  auto [fast_tx, fast_rx] = publisher_queue::ElementQueue::create(4);
  // Protocol 3 makes the arbitrator refuse a message that is otherwise fine.
  const Arbitrator old = Arbitrator::with_protocol(job_tx, fast_tx, 3);
  Capture capture;
  deliver(0, bytes_of(sensor_result(1, "x")), two_modules(), &old);
  // A zero wait suffices, because deliver has logged the failure by the time it returns.
  EXPECT_TRUE(capture.wait_for(
      [](const auto& event) {
        return event.level == Level::Error && event.target == kCallback &&
               event.message == "arbitrator failed" &&
               event.field("error") == "UnsupportedProtocol(3)";
      },
      std::chrono::milliseconds(0)));
  EXPECT_FALSE(job_rx.try_recv().has_value());
}

TEST(Callback, LogLinesGoToTheLogMapping) {
  Lanes lanes;
  Capture capture;
  MomoMessage line;
  auto& sensor = *line.mutable_log()->mutable_sensor();
  sensor.set_sensor_id(42);
  sensor.mutable_log()->set_severity(autogen::momo::Error);
  sensor.mutable_log()->set_message("timeout #:t");
  deliver(0, bytes_of(line), two_modules(), &*lanes.arbitrator);
  // Log lines do not need the arbitrator: the same line must come out again without one, hence the
  // count of 2 below.
  deliver(0, bytes_of(line), two_modules(), nullptr);
  // The event has level Info although the module said ERROR; the module's severity is only part of
  // the text. The marker in the message is not qualified either.
  EXPECT_EQ(capture.count(Level::Info, kLogging, "acme.ping/acme.ping/42 ERROR: timeout #:t"), 2u);
  EXPECT_TRUE(Lanes::drain(*lanes.job).empty());
}

TEST(Callback, DescriptionsAreRefusedUnderTheirOwnName) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> meta_name;
    std::string expected;
  };
  // The name fills both leading places of the line and the sensor id is 0. Without meta data the
  // name becomes unknown, and the vendor is not shown.
  const Case cases[] = {
      {"named description", "ping", "ping/ping/0 CRITICAL: Invalid MIM received"},
      {"description without meta data", std::nullopt,
       "unknown/unknown/0 CRITICAL: Invalid MIM received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    Capture capture;
    MomoMessage description;
    auto& information = *description.mutable_module_information();
    information.set_revision(1);
    // Calling mutable_meta_data would create the sub-message, so the second case must not touch it
    // at all.
    if (c.meta_name) {
      information.mutable_meta_data()->set_vendor("acme");
      information.mutable_meta_data()->set_name(std::string(*c.meta_name));
    }
    // Context 0 is acme.ping, but the description names itself.
    deliver(0, bytes_of(description), two_modules(), &*lanes.arbitrator);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Info);
    EXPECT_EQ(events[0].target, kLogging);
    EXPECT_EQ(events[0].message, c.expected);
    EXPECT_EQ(events[0].field("momo_severity"), "\"CRITICAL\"");
    EXPECT_EQ(events[0].field("momo_sensor_id"), "0");
    EXPECT_TRUE(Lanes::drain(*lanes.job).empty());
    EXPECT_TRUE(Lanes::drain(*lanes.fastlane).empty());
  }
}

TEST(Callback, DebugIdentity) {
  EXPECT_EQ(tarnwick::debug_identity(std::nullopt), "None");
  EXPECT_EQ(tarnwick::debug_identity("acme.ping"), "Some(\"acme.ping\")");
  // Quotes and backslashes in the name are escaped, so the output stays unambiguous.
  EXPECT_EQ(tarnwick::debug_identity("a\"b\\c"), "Some(\"a\\\"b\\\\c\")");
}

TEST(Callback, TheCFunctionBeforeStartUpDropsQuietly) {
  // In this program neither the module table nor the arbitrator is ever filled: every call is
  // one from a module that is still loading.
  Capture capture;
  tarnwick::on_momo_message(0, nullptr, 0);
  // A null pointer with a length of 17: the bytes must not be read before start-up.
  tarnwick::on_momo_message(0, nullptr, 17);
  const auto result = bytes_of(sensor_result(1, "ok #:s"));
  tarnwick::on_momo_message(5, result.data(), static_cast<std::uint32_t>(result.size()));
  const std::uint8_t garbage[] = {0x2a, 0x05, 0x10};
  // Undecodable bytes are the one thing reported this early, so of the four calls only this one
  // leaves an event.
  tarnwick::on_momo_message(std::numeric_limits<std::uint64_t>::max(), garbage, sizeof garbage);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Could not decode message (None)");
}

// A module thread with a cancellation pending calls back with a line that the console writes
// out: the write must not act on the cancellation (unwinding through the callback would end the
// process); the module's own next cancellation point does.
struct CancelledCall {
  std::vector<std::uint8_t> bytes;
  // Stays false if the cancellation takes effect inside the callback. It is read only after
  // pthread_join, so it needs no lock.
  bool returned = false;
};

void* call_back_with_cancellation_pending(void* arg) {
  auto* call = static_cast<CancelledCall*>(arg);
  // With the default deferred type this only marks the thread; the cancellation takes effect at
  // its next cancellation point.
  pthread_cancel(pthread_self());
  tarnwick::on_momo_message(0, call->bytes.data(), static_cast<std::uint32_t>(call->bytes.size()));
  call->returned = true;
  // The point where the pending cancellation must act. If it had been lost, the thread would
  // return null and the join would not report PTHREAD_CANCELED.
  pthread_testcancel();
  return nullptr;
}

TEST(CallbackDeathTest, CancellationIsLeftToTheModulesOwnCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The console is set up so that the line is really written, as the write is the cancellation
  // point in question. The child exits with 0 only if the callback returned and the thread still
  // ended as cancelled.
  EXPECT_EXIT(
      {
        qmk_logger::Config config;
        config.console.level = Level::Info;
        qmk_logger::Guard guard = qmk_logger::init(config);
        MomoMessage line;
        line.mutable_log()->mutable_runtime()->mutable_log()->set_severity(autogen::momo::Warning);
        line.mutable_log()->mutable_runtime()->mutable_log()->set_message("still here");
        CancelledCall call{bytes_of(line)};
        pthread_t thread;
        if (pthread_create(&thread, nullptr, call_back_with_cancellation_pending, &call) != 0) {
          // A code of its own, so that a thread that could not be created is not mistaken for a
          // failed check.
          std::_Exit(2);
        }
        void* ended = nullptr;
        pthread_join(thread, &ended);
        std::_Exit(call.returned && ended == PTHREAD_CANCELED ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CallbackDeathTest, TheModulesErrnoIsKept) {
  // A module may look at errno after it logged a failure; the callback's own failing write (here
  // to a closed standard output) must not show there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message is encoded before errno is set, so only the callback can change it afterwards.
  // Writing to the closed descriptor fails with EBADF, which would replace ENOENT if the callback
  // did not restore it.
  EXPECT_EXIT(
      {
        qmk_logger::Config config;
        config.console.level = Level::Info;
        qmk_logger::Guard guard = qmk_logger::init(config);
        ::close(STDOUT_FILENO);
        MomoMessage line;
        line.mutable_log()->mutable_runtime()->mutable_log()->set_severity(autogen::momo::Warning);
        line.mutable_log()->mutable_runtime()->mutable_log()->set_message("read failed");
        const auto bytes = bytes_of(line);
        errno = ENOENT;
        tarnwick::on_momo_message(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        std::_Exit(errno == ENOENT ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace tarnwick
