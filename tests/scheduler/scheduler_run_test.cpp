// The scheduler's task on a manual clock: the test moves time and watches what reaches the momo
// source's queue.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"
#include "scheduler/scheduler.h"
#include "support.h"

namespace tarnwick::scheduler {
namespace {

using namespace std::chrono;
using momo_source::MomoSourceCommand;
using qmk_logger::Level;
using testing::settings;

constexpr auto kTimeout = seconds(30);
constexpr auto kAlarmTimeout = milliseconds(30'000);

// 2026-01-15 05:00:00 UTC.
const runtime::SystemTime kFiveUtc = sys_days{year{2026} / January / 15} + hours{5};

// A running scheduler task on its own thread, with the test holding the other queue ends.
class Running {
 public:
  explicit Running(runtime::SystemTime wall_start = kFiveUtc, std::size_t momo_capacity = 1024)
      : clock_(wall_start) {
    auto [tx, rx] = runtime::bounded_queue<SchedulerCommand>(16);
    auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(momo_capacity);
    inbound_.emplace(std::move(tx));
    momo_rx_.emplace(std::move(momo_rx));
    start_ = clock_.steady_now();
    Scheduler scheduler(0, clock_);
    metrics_.emplace(scheduler.metrics());
    done_ = boost::asio::co_spawn(
        boost::asio::make_strand(io_),
        finish(Scheduler::run(std::move(scheduler), std::move(rx), std::move(momo_tx), stop_)),
        boost::asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Running() {
    stop_.cancel();
    if (done_.valid()) done_.wait_for(kTimeout);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  runtime::ManualClock& clock() { return clock_; }
  runtime::SteadyTime start() const { return start_; }
  runtime::CancellationToken& stop() { return stop_; }
  CommandSender& inbound() { return *inbound_; }
  void close_inbound() { inbound_.reset(); }
  void close_momo_source() { momo_rx_->close(); }
  runtime::WatchReceiver<SchedulerMetrics>& metrics() { return *metrics_; }

  void send(SchedulerCommand command) { ASSERT_TRUE(inbound_->try_send(std::move(command))); }

  // The next command that reached the momo source, waiting for it.
  std::optional<MomoSourceCommand> next_forwarded() {
    auto item = boost::asio::co_spawn(io_, momo_rx_->recv(), boost::asio::use_future);
    if (item.wait_for(kTimeout) != std::future_status::ready) return std::nullopt;
    return item.get();
  }
  // A command already in the momo source's queue, without waiting.
  std::optional<MomoSourceCommand> forwarded_now() {
    auto item = momo_rx_->try_recv();
    if (!item) return std::nullopt;
    return std::move(*item);
  }
  bool momo_source_queue_closed() {
    return momo_rx_->try_recv().error() == runtime::TryRecvError::Closed;
  }

  // Blocks until the task is parked on the clock (every due tick served).
  void settle() { ASSERT_TRUE(clock_.wait_for_alarms(1, kAlarmTimeout)); }

  // Moves time and waits until the task has served what came due.
  void advance(nanoseconds step) {
    clock_.advance(step);
    settle();
  }

  std::optional<Scheduler> finished() {
    if (done_.wait_for(kTimeout) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

  // A future needs a default-constructible value: the scheduler travels in an optional.
  static boost::asio::awaitable<std::optional<Scheduler>> finish(
      boost::asio::awaitable<Scheduler> task) {
    co_return co_await std::move(task);
  }

 private:
  runtime::ManualClock clock_;
  runtime::SteadyTime start_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  runtime::CancellationToken stop_;
  std::optional<CommandSender> inbound_;
  std::optional<runtime::Receiver<MomoSourceCommand>> momo_rx_;
  std::optional<runtime::WatchReceiver<SchedulerMetrics>> metrics_;
  std::future<std::optional<Scheduler>> done_;
  std::thread thread_;
};

std::optional<std::int32_t> scan_of(const std::optional<MomoSourceCommand>& command) {
  if (!command) return std::nullopt;
  if (auto* scan = std::get_if<momo_source::ScanCommand>(&*command)) return scan->job_id;
  return std::nullopt;
}

// Sends `command` and then a marker; once the marker is forwarded, the command has been served
// completely (commands are served in order, each to its end).
void send_and_settle(Running& running, SchedulerCommand command, std::size_t forwarded_index) {
  running.send(std::move(command));
  running.send(CapabilitiesCommand{});
  auto first = running.next_forwarded();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->index(), forwarded_index);
  auto marker = running.next_forwarded();
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(std::holds_alternative<momo_source::CapabilitiesCommand>(*marker));
}

TEST(SchedulerRun, FirstTickAtOnceAndStallsSkipTicks) {
  Running running;
  running.settle();
  // The first tick needed no time: the task now waits for the second.
  EXPECT_EQ(running.clock().next_alarm(), running.start() + seconds(1));

  send_and_settle(running, CreateCommand{1, settings("h"), IntervalTrigger{1}}, 0);

  // A stall of 3.5 s brings one tick, not three, and keeps the grid.
  running.advance(milliseconds(3500));
  EXPECT_EQ(scan_of(running.forwarded_now()), 1);
  EXPECT_EQ(running.forwarded_now().has_value(), false);
  EXPECT_EQ(running.clock().next_alarm(), running.start() + seconds(4));

  running.advance(milliseconds(500));
  EXPECT_EQ(scan_of(running.forwarded_now()), 1);
  EXPECT_EQ(running.forwarded_now().has_value(), false);
  EXPECT_EQ(running.clock().next_alarm(), running.start() + seconds(5));

  EXPECT_EQ(running.metrics().current().sensor_scan_count, 2u);
  running.stop().cancel();
  auto scheduler = running.finished();
  ASSERT_TRUE(scheduler.has_value());
  // Three ticks served: at 0, after the stall, and at 4 s.
  EXPECT_EQ(scheduler->algorithm().action_counter, 3u);
}

TEST(SchedulerRun, StopEndsTheLoopAndReleasesTheMomoSourceQueue) {
  qmk_logger::testing::Capture capture;
  Running running;
  send_and_settle(running, CreateCommand{7, settings("db"), IntervalTrigger{60}}, 0);
  running.stop().cancel();
  auto scheduler = running.finished();
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_TRUE(capture.contains(Level::Info, "scheduler", "Scheduler stop requested"));
  EXPECT_TRUE(running.momo_source_queue_closed());
  EXPECT_EQ(scheduler->periodic().host_of(7), "db");
  const std::string text = scheduler->debug();
  EXPECT_TRUE(text.starts_with("Scheduler { algorithm: Tolvan { action_counter: ")) << text;
  EXPECT_NE(text.find("periodic: Periodic({\"db\": [Job { id: 7, interval: 60s, action_index: "),
            std::string::npos)
      << text;
}

TEST(SchedulerRun, ClosedInboundQueueEndsTheLoopQuietly) {
  qmk_logger::testing::Capture capture;
  Running running;
  running.send(ScanCommand{3});
  running.close_inbound();
  // What was queued before the close is still served.
  EXPECT_EQ(scan_of(running.next_forwarded()), 3);
  auto scheduler = running.finished();
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_FALSE(running.stop().is_cancelled());
  EXPECT_FALSE(capture.contains(Level::Info, "scheduler", "Scheduler stop requested"));
  EXPECT_TRUE(running.momo_source_queue_closed());
}

TEST(SchedulerRun, ClosedMomoSourceQueueCancelsTheShutdownToken) {
  qmk_logger::testing::Capture capture;
  Running running;
  running.settle();
  running.close_momo_source();
  running.send(ScanCommand{3});
  auto scheduler = running.finished();
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_TRUE(running.stop().is_cancelled());
  EXPECT_TRUE(capture.contains(Level::Error, "scheduler", "MomoSource has shut down"));
  EXPECT_TRUE(capture.contains(Level::Info, "scheduler", "Scheduler stop requested"));
}

TEST(SchedulerRun, NoHostIsLoggedAndTheLoopGoesOn) {
  qmk_logger::testing::Capture capture;
  Running running;
  running.send(CreateCommand{1, settings(std::nullopt), IntervalTrigger{10}});
  running.send(ScanCommand{2});
  // The Create was dropped: the Scan is the first thing forwarded.
  EXPECT_EQ(scan_of(running.next_forwarded()), 2);
  EXPECT_TRUE(capture.contains(Level::Error, "scheduler", "No host in sensor settings"));
  EXPECT_FALSE(running.stop().is_cancelled());
}

class SchedulerRunLocalTime : public ::testing::Test {
 protected:
  // UTC-03:30 in January; the trigger times must not move with it.
  void SetUp() override {
    setenv("TZ", "NST3:30NDT,M3.2.0,M11.1.0", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(SchedulerRunLocalTime, TimeOfDayJobFiresAtItsUtcTime) {
  qmk_logger::testing::Capture capture;
  Running running;
  running.settle();
  // 05:00:10 UTC, ten seconds after the start.
  running.send(CreateCommand{5, settings(std::nullopt), AtTrigger{{5 * 3600 + 10}}});
  auto create = running.next_forwarded();
  ASSERT_TRUE(create.has_value());
  ASSERT_TRUE(std::holds_alternative<momo_source::CreateCommand>(*create));
  ASSERT_TRUE(capture.wait_for(Level::Trace, "scheduler::trigger_at", "next offset in 10s"));

  // Nine seconds: ticks only.
  for (int i = 0; i < 9; ++i) running.advance(seconds(1));
  EXPECT_EQ(running.forwarded_now().has_value(), false);
  EXPECT_FALSE(capture.contains(Level::Trace, "scheduler", "Trigger for 5 at 01:30:10"));

  running.advance(seconds(1));
  EXPECT_EQ(scan_of(running.forwarded_now()), 5);
  EXPECT_EQ(running.forwarded_now().has_value(), false);
  // The log line shows local time; the next firing is a full day later.
  EXPECT_TRUE(capture.contains(Level::Trace, "scheduler", "Trigger for 5 at 01:30:10"));
  EXPECT_TRUE(capture.wait_for(Level::Trace, "scheduler::trigger_at", "next offset in 86400s"));
  // Time-of-day scans are not counted.
  EXPECT_EQ(running.metrics().current().sensor_scan_count, 0u);
}

struct FirstFiring {
  std::string_view name;
  runtime::SystemTime added_at;
  seconds offset;
  std::string trigger_line;
  std::string next_offset;
};

TEST_F(SchedulerRunLocalTime, FirstPassSkipsTimesAlreadyPast) {
  const sys_days day = year{2026} / January / 15;
  const FirstFiring cases[] = {
      {"added at 05:00: both times are past, 01:00 tomorrow comes first", day + hours{5},
       seconds{72000}, "Trigger for 9 at 21:30:00", "next offset in 3600s"},
      {"added at 01:30: 02:00 comes first, then 01:00 tomorrow", day + hours{1} + minutes{30},
       seconds{1800}, "Trigger for 9 at 22:30:00", "next offset in 82800s"},
  };
  for (const FirstFiring& c : cases) {
    SCOPED_TRACE(c.name);
    qmk_logger::testing::Capture capture;
    Running running(c.added_at);
    running.settle();
    running.send(CreateCommand{9, settings(std::nullopt), AtTrigger{{7200, 3600}}});
    ASSERT_TRUE(running.next_forwarded().has_value());
    const std::string first_offset = "next offset in " + std::to_string(c.offset.count()) + "s";
    ASSERT_TRUE(capture.wait_for(Level::Trace, "scheduler::trigger_at", first_offset));

    running.advance(c.offset - seconds{1});
    EXPECT_EQ(running.forwarded_now().has_value(), false);
    running.advance(seconds{1});
    EXPECT_EQ(scan_of(running.forwarded_now()), 9);
    EXPECT_TRUE(capture.contains(Level::Trace, "scheduler", c.trigger_line));
    EXPECT_TRUE(capture.wait_for(Level::Trace, "scheduler::trigger_at", c.next_offset));
  }
}

TEST(SchedulerRun, ReplacedTimesOfDayDropAFiringNotServedYet) {
  // The job's time comes while the task waits for room in the momo source's queue, and a Create
  // with new times for it is queued meanwhile. The task may serve the firing before the Create;
  // once the Create has replaced the stream, the old stream's firing must not be scanned. The
  // select's order is random, so several rounds give both orders their chance.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    qmk_logger::testing::Capture capture;
    Running running(kFiveUtc, 1);
    running.settle();
    running.send(CreateCommand{5, settings(std::nullopt), AtTrigger{{5 * 3600 + 10}}});
    ASSERT_TRUE(running.next_forwarded().has_value());
    ASSERT_TRUE(capture.wait_for(Level::Trace, "scheduler::trigger_at", "next offset in 10s"));

    // The first Scan fills the queue; the task takes the second and waits to send it.
    running.send(ScanCommand{100});
    running.send(ScanCommand{101});
    const auto give_up = steady_clock::now() + kTimeout;
    while (running.inbound().size() != 0 && steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_EQ(running.inbound().size(), 0u);
    running.clock().advance(seconds(10));
    running.send(CreateCommand{5, settings(std::nullopt), AtTrigger{{5 * 3600 + 100}}});

    EXPECT_EQ(scan_of(running.next_forwarded()), 100);
    EXPECT_EQ(scan_of(running.next_forwarded()), 101);
    std::vector<std::size_t> order;
    while (order.empty() || order.back() != 0) {
      auto next = running.next_forwarded();
      ASSERT_TRUE(next.has_value());
      order.push_back(next->index());
    }
    running.settle();
    while (auto late = running.forwarded_now()) order.push_back(late->index());
    // Either the firing went out before the replacing Create, or not at all.
    const bool scanned_first = order == std::vector<std::size_t>{1, 0};
    const bool dropped = order == std::vector<std::size_t>{0};
    EXPECT_TRUE(scanned_first || dropped) << ::testing::PrintToString(order);
  }
}

TEST(SchedulerRun, JobWithoutTimesLeavesTheTableWithoutAFiring) {
  Running running;
  running.settle();
  running.send(CreateCommand{5, settings(std::nullopt), AtTrigger{{}}});
  ASSERT_TRUE(running.next_forwarded().has_value());
  send_and_settle(running, CreateCommand{6, settings("h"), IntervalTrigger{1}}, 0);
  // The emptied timetable stops nothing: the ticks go on, and only the periodic job is scanned.
  for (int i = 0; i < 3; ++i) {
    running.advance(seconds(1));
    EXPECT_EQ(scan_of(running.forwarded_now()), 6);
    EXPECT_EQ(running.forwarded_now().has_value(), false);
  }
  running.stop().cancel();
  auto scheduler = running.finished();
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_TRUE(scheduler->trigger_at().empty());
}

TEST(SchedulerRun, TriggerScanToAClosedMomoSourceOnlyWarns) {
  qmk_logger::testing::Capture capture;
  Running running;
  running.settle();
  running.send(CreateCommand{5, settings(std::nullopt), AtTrigger{{5 * 3600 + 2}}});
  ASSERT_TRUE(running.next_forwarded().has_value());
  ASSERT_TRUE(capture.wait_for(Level::Trace, "scheduler::trigger_at", "next offset in 2s"));
  running.close_momo_source();
  running.clock().advance(seconds(2));
  ASSERT_TRUE(capture.wait_for(Level::Warn, "scheduler", "Failed to forward trigger-at scan"));
  running.settle();
  EXPECT_FALSE(running.stop().is_cancelled());
  for (const auto& event : capture.events()) {
    if (event.message == "Failed to forward trigger-at scan") {
      EXPECT_TRUE(event.fields.empty());
      EXPECT_TRUE(event.spans.empty());
    }
  }
  EXPECT_EQ(capture.count(Level::Warn, "scheduler", "Failed to forward trigger-at scan"), 1u);
  EXPECT_FALSE(capture.contains(Level::Error, "scheduler", "MomoSource has shut down"));
}

}  // namespace
}  // namespace tarnwick::scheduler
