#include "monitoring_endpoint/process_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"
#include "support/temp_dir.h"

namespace tarnwick::monitoring_endpoint {
namespace {

using namespace std::chrono_literals;

const std::uint64_t kTicks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

std::string stat_line(std::string_view comm, std::uint64_t utime, std::uint64_t stime,
                      std::uint64_t start) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime vsize rss …
  return "4242 (" + std::string(comm) + ") S 1 1 1 0 -1 4194560 10 0 0 0 " + std::to_string(utime) +
         " " + std::to_string(stime) + " 0 0 20 0 3 0 " + std::to_string(start) +
         " 1000000 250 18446744073709551615\n";
}

TEST(ProcessInfoParse, Stat) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::uint64_t> cpu_ticks;
    std::uint64_t start_ticks;
  };
  const Case cases[] = {
      {"plain name", stat_line("tarnwick", 30, 12, 500), 42, 500},
      {"name with blanks and parentheses", stat_line("a b) (c", 1, 2, 3), 3, 3},
      {"too few fields", "1 (x) S 1 2 3\n", std::nullopt, 0},
      {"no closing parenthesis", "1 (x S 1 2 3", std::nullopt, 0},
      {"a time that is no number", "1 (x) S 1 1 1 0 -1 4194560 10 0 0 0 1z 2 0 0 20 0 3 0 3 1 2\n",
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_stat(c.text);
    ASSERT_EQ(parsed.has_value(), c.cpu_ticks.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->cpu_ticks, *c.cpu_ticks);
      EXPECT_EQ(parsed->start_ticks, c.start_ticks);
    }
  }
}

TEST(ProcessInfoParse, StatmAndUptime) {
  EXPECT_EQ(parse_statm_resident_pages("5000 1200 300 10 0 900 0\n"), 1200U);
  EXPECT_EQ(parse_statm_resident_pages("5000"), std::nullopt);
  EXPECT_EQ(parse_statm_resident_pages("5000 x"), std::nullopt);
  EXPECT_EQ(parse_uptime_seconds("12345.67 40000.00\n"), 12345.67);
  EXPECT_EQ(parse_uptime_seconds(""), std::nullopt);
  EXPECT_EQ(parse_uptime_seconds("-3 1"), std::nullopt);
  EXPECT_EQ(parse_uptime_seconds("abc 1"), std::nullopt);
}

TEST(ProcessInfoParse, LoadFromUsage) {
  EXPECT_DOUBLE_EQ(cpu_usage_percent(kTicks * 5, 10s), 50.0);
  EXPECT_DOUBLE_EQ(cpu_usage_percent(kTicks * 10, 10s), 100.0);
  EXPECT_DOUBLE_EQ(cpu_usage_percent(kTicks, 0s), 0.0);
  EXPECT_FLOAT_EQ(cpu_load(100.0, 4), 25.0F);
  EXPECT_FLOAT_EQ(cpu_load(400.0, 4), 100.0F);
  EXPECT_TRUE(std::isnan(cpu_load(0.0, 0)));
}

// A process table of our own making below a temporary directory, for exact figures.
class FakeProc {
 public:
  FakeProc() { std::filesystem::create_directories(root() / std::to_string(::getpid())); }
  const std::filesystem::path& root() const { return dir_.path(); }

  void cpus(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "processor\t: " + std::to_string(i) + "\n\n";
    write("cpuinfo", text);
  }
  // The process used `cpu_seconds` in all, holds `pages` resident pages, and started
  // `run_seconds` before the uptime of 1000 s.
  void process(std::uint64_t cpu_seconds, std::uint64_t pages, std::uint64_t run_seconds) {
    write(std::to_string(::getpid()) + "/stat",
          stat_line("tarnwick", cpu_seconds * kTicks, 0, (1000 - run_seconds) * kTicks));
    write(std::to_string(::getpid()) + "/statm", "9000 " + std::to_string(pages) + " 1 1 0 1 0\n");
    write("uptime", "1000.50 2000.00\n");
  }
  void remove_process() { std::filesystem::remove_all(root() / std::to_string(::getpid())); }

 private:
  void write(const std::string& name, const std::string& text) { dir_.write(name, text); }
  tarnwick::testing::TempDir dir_;
};

TEST(ProcessInfo, FiguresFromTheProcessTable) {
  FakeProc proc;
  proc.cpus(4);
  proc.process(100, 256, 60);
  runtime::ManualClock clock;
  ProcessInfo info(clock, proc.root());
  EXPECT_EQ(info.cpu_count(), 4U);
  auto receiver = info.subscribe();
  EXPECT_EQ(receiver.current(), ProcessMetrics{});

  // The first refresh has no earlier reading: a load of 0.
  info.refresh();
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.current(), (ProcessMetrics{0.0F, 256 * kPage, 60}));

  // 10 s later the process used 10 more CPU seconds: one of four CPUs fully busy.
  clock.advance(10s);
  proc.process(110, 512, 70);
  info.refresh();
  EXPECT_EQ(receiver.current(), (ProcessMetrics{25.0F, 512 * kPage, 70}));
  EXPECT_EQ(info.last(), receiver.current());

  // 20 s later 10 more seconds: half as busy.
  clock.advance(20s);
  proc.process(120, 512, 90);
  info.refresh();
  EXPECT_FLOAT_EQ(receiver.current().cpu_load, 12.5F);
}

TEST(ProcessInfo, NoCpusCountedGivesALoadThatIsNotFinite) {
  FakeProc proc;
  proc.process(1, 1, 1);
  runtime::ManualClock clock;
  ProcessInfo info(clock, proc.root());
  EXPECT_EQ(info.cpu_count(), 0U);
  info.refresh();
  const ProcessMetrics published = info.subscribe().current();
  EXPECT_TRUE(std::isnan(published.cpu_load));
  EXPECT_EQ(published.to_json().dump(),
            R"({"memory.usage":)" + std::to_string(kPage) + R"(,"runtime":1})");
}

TEST(ProcessInfo, AnUnreadableProcessPublishesNothing) {
  FakeProc proc;
  proc.cpus(2);
  proc.process(5, 10, 20);
  runtime::ManualClock clock;
  ProcessInfo info(clock, proc.root());
  auto receiver = info.subscribe();
  info.refresh();
  ASSERT_TRUE(receiver.has_changed());
  const ProcessMetrics before = receiver.borrow_and_update().operator*();

  qmk_logger::testing::Capture capture;
  proc.remove_process();
  info.refresh();
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(receiver.current(), before);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, qmk_logger::Level::Error);
  EXPECT_EQ(events[0].target, "tarnwick::process_info");
  EXPECT_TRUE(events[0].field("error").has_value());
}

TEST(ProcessInfo, OurOwnProcessLooksPlausible) {
  ProcessInfo info(runtime::real_clock());
  EXPECT_GE(info.cpu_count(), 1U);
  info.refresh();
  const ProcessMetrics first = info.subscribe().current();
  EXPECT_EQ(first.cpu_load, 0.0F);
  EXPECT_GT(first.memory_usage, 1024U * 1024U);  // a C++ test binary holds more than 1 MiB
  EXPECT_LT(first.memory_usage, 64ULL << 30);
  EXPECT_LT(first.runtime, 24U * 3600U);

  // Burn CPU on this thread until the process table shows some of it, then refresh again.
  const auto until = std::chrono::steady_clock::now() + 30s;
  volatile std::uint64_t sink = 0;
  float load = 0.0F;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 10'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    info.refresh();
    load = info.last().cpu_load;
    if (load > 0.0F) break;
  }
  EXPECT_GT(load, 0.0F);
  EXPECT_LE(load, 100.0F + 1e-3F);
}

// The refresher task on its own thread, driven by a manual clock.
class RunningLoop {
 public:
  explicit RunningLoop(const std::filesystem::path& root) : info_(clock_, root) {
    receiver_.emplace(info_.subscribe());
    boost::asio::co_spawn(boost::asio::make_strand(io_), refresh_loop(std::move(info_)),
                          boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
    // The loop never ends: waking it into the stopped context hands its frame to the context,
    // which destroys it with its other pending work.
    clock_.advance(kRefreshPeriod);
  }
  runtime::ManualClock& clock() { return clock_; }
  runtime::WatchReceiver<ProcessMetrics>& receiver() { return *receiver_; }
  void settle() { ASSERT_TRUE(clock_.wait_for_alarms(1, std::chrono::milliseconds(30'000))); }

 private:
  runtime::ManualClock clock_;
  ProcessInfo info_;
  std::optional<runtime::WatchReceiver<ProcessMetrics>> receiver_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

TEST(RefreshLoop, RefreshesAtOnceThenOnATenSecondGrid) {
  FakeProc proc;
  proc.cpus(1);
  proc.process(0, 1, 1);
  RunningLoop loop(proc.root());
  auto& rx = loop.receiver();
  const runtime::SteadyTime start = loop.clock().steady_now();

  loop.settle();  // the first tick came at once and the task sleeps on the next
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update()->runtime, 1U);
  EXPECT_EQ(loop.clock().next_alarm(), start + 10s);

  // Just before the tick nothing happens; at the tick the figures are new.
  loop.clock().advance(9s);
  loop.settle();
  EXPECT_FALSE(rx.has_changed());
  proc.process(1, 1, 11);
  loop.clock().advance(1s);
  loop.settle();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update()->runtime, 11U);
  EXPECT_EQ(loop.clock().next_alarm(), start + 20s);

  // A stall of 35 s: one refresh when the task resumes, then back on the first grid.
  proc.process(2, 1, 46);
  loop.clock().advance(35s);
  loop.settle();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update()->runtime, 46U);
  EXPECT_EQ(loop.clock().next_alarm(), start + 50s);
}

}  // namespace
}  // namespace tarnwick::monitoring_endpoint
