// The heartbeat's payload, its ticks on a manual clock, and its beats with a client that has no
// connection (publication to a real server is in heartbeat_nats_test.cpp).

#include "probe/heartbeat.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/string_generator.hpp>
#include <thread>

#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"

namespace tarnwick::probe {
namespace {

using namespace std::chrono_literals;
using qmk_logger::Level;

// The leading zeros check that the subject keeps all 32 digits.
const boost::uuids::uuid kProbeId =
    boost::uuids::string_generator()("00000000-0000-0000-0000-00000000000a");
// Given in capitals, while the payload is expected in lower case.
const boost::uuids::uuid kInstanceId =
    boost::uuids::string_generator()("9F3B2C1D-0A4E-4B5F-8C6D-7E8F90A1B2C3");

// The text must match as a whole: "heartbeat publication" also ends the skipping message, yet the
// tests count the two apart.
std::size_t count(const qmk_logger::testing::Capture& capture, std::string_view message) {
  return capture.count(Level::Trace, "probe::heartbeat", message);
}

TEST(HeartbeatPayload, IsTheInstanceIdAndTheProtocolRange) {
  const std::string payload = encode_heartbeat_payload(kInstanceId);
  const std::string id = "9f3b2c1d-0a4e-4b5f-8c6d-7e8f90a1b2c3";
  // Two bytes, the 36 characters of the id (0x24) and four more bytes make 42. Joining the id
  // separately also keeps its first digits out of the \x24 escape.
  std::string expected = "\x0a\x24" + id + "\x10\x03\x18\x05";
  EXPECT_EQ(payload.size(), 42u);
  EXPECT_EQ(payload, expected);
}

TEST(Heartbeat, SubjectAndFixedPayload) {
  runtime::ManualClock clock;
  Heartbeat heartbeat(30s, kProbeId, kInstanceId, tarnwick::nats_client::Client{}, clock);
  EXPECT_EQ(heartbeat.subject(), "probe.0000000000000000000000000000000a.heartbeat");
  EXPECT_EQ(heartbeat.payload(), encode_heartbeat_payload(kInstanceId));
}

TEST(Heartbeat, TicksAtOnceThenEveryIntervalSkippingMissedOnes) {
  qmk_logger::testing::Capture capture;
  runtime::ManualClock clock;
  const runtime::SteadyTime start = clock.steady_now();
  Heartbeat heartbeat(30s, kProbeId, kInstanceId, tarnwick::nats_client::Client{}, clock);

  ASSERT_TRUE(heartbeat.ready());
  // Without a connection a beat logs the attempt and then the skip, and it still uses up the tick.
  heartbeat.beat();
  EXPECT_EQ(count(capture, "heartbeat publication"), 1u);
  EXPECT_EQ(count(capture, "Skipping heartbeat publication"), 1u);
  EXPECT_FALSE(heartbeat.ready());
  EXPECT_EQ(heartbeat.deadline(), start + 30s);

  clock.advance(29s);
  EXPECT_FALSE(heartbeat.ready());
  clock.advance(1s);
  EXPECT_TRUE(heartbeat.ready());

  // Served 95 s late: one beat, then the next tick on the grid after now.
  clock.advance(95s);
  // The clock stands at 30 + 95 = 125 s. The ticks at 60, 90 and 120 s are dropped, and the next
  // is at 150 s, not 125 + 30 = 155 s.
  heartbeat.beat();
  EXPECT_FALSE(heartbeat.ready());
  EXPECT_EQ(heartbeat.deadline(), start + 150s);
  EXPECT_EQ(count(capture, "heartbeat publication"), 2u);
  EXPECT_EQ(count(capture, "Skipping heartbeat publication"), 2u);
  EXPECT_FALSE(
      capture.contains(Level::Error, "probe::heartbeat", "Publish heartbeat to NATS failed"));
}

TEST(Heartbeat, NextWaitsForEachTickWhileDisconnected) {
  qmk_logger::testing::Capture capture;
  runtime::ManualClock clock;
  Heartbeat heartbeat(10s, kProbeId, kInstanceId, tarnwick::nats_client::Client{}, clock);
  boost::asio::io_context io;
  // The coroutine uses this lambda's captures, so the lambda must stay in scope until the runner
  // has been joined.
  auto beats = [&]() -> boost::asio::awaitable<void> {
    for (int beat = 0; beat < 4; ++beat) co_await heartbeat.next();
  };
  auto done = boost::asio::co_spawn(io, beats(), boost::asio::use_future);
  // The coroutine is already queued, so run() has work from the start and returns by itself after
  // the fourth beat. This thread stays free to move the clock.
  std::thread runner([&] { io.run(); });

  // Polls against real time, because the log lines come from the runner thread.
  const auto skipped = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count(capture, "Skipping heartbeat publication") < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  // The first beat comes at once; each further one only after a full interval.
  EXPECT_TRUE(skipped(1));
  for (std::size_t beat = 2; beat <= 4; ++beat) {
    // Once an alarm is set the coroutine is waiting again, so the count checked next is settled.
    EXPECT_TRUE(clock.wait_for_alarms(1, 30s));
    EXPECT_EQ(count(capture, "Skipping heartbeat publication"), beat - 1);
    clock.advance(10s);
    EXPECT_TRUE(skipped(beat));
  }
  runner.join();
  // Rethrows an exception that ended the coroutine.
  done.get();
  EXPECT_EQ(count(capture, "heartbeat publication"), 4u);
}

}  // namespace
}  // namespace tarnwick::probe
