/*
 * Calls the scheduler's on_command and on_tick directly, without its run loop, so each test
 * decides the order of commands and ticks itself. A command goes in with the sending end of the
 * momo queue, and the test then reads the receiving end, the two job tables, the dirty flag and
 * the metrics to see what the call did. Creates mark the periodic table dirty, the next tick
 * assigns phases, and later ticks send the Scans that fall due. Most tests run each coroutine to
 * its end with run_sync; the two that need a tick stuck on a full queue run it on a second thread.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"
#include "support.h"

namespace tarnwick::scheduler {
namespace {

using momo_source::MomoSourceCommand;
using qmk_logger::Level;
using testing::run_sync;
using testing::settings;

// What reached the momo source: the command's index and job number (-1 for none).
struct Forwarded {
  // Position of the command in the MomoSourceCommand variant. The expectations below use the bare
  // numbers: 0 Create, 1 Scan, 2 Destroy, 3 ScanPaused, 4 MetaScan, 5 Check, 6 DestroyAll, 7
  // Capabilities. Reordering the variant's alternatives breaks them.
  std::size_t index;
  std::int32_t job_id;
  friend bool operator==(const Forwarded&, const Forwarded&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Forwarded. A Scan of job 5 prints as #1(5) in a failed comparison.
void PrintTo(const Forwarded& f, std::ostream* os) {
  *os << "#" << f.index << "(" << f.job_id << ")";
}

// Reduces a command to the two values the tests compare; settings and triggers are dropped, so a
// mismatch in those goes unnoticed here.
Forwarded forwarded_of(const MomoSourceCommand& command) {
  const std::int32_t job = std::visit(
      [](const auto& c) -> std::int32_t {
        // Decided at compile time for each alternative: DestroyAll and Capabilities have no job_id
        // member, and reading it without this check would not compile.
        if constexpr (requires { c.job_id; }) {
          return c.job_id;
        } else {
          return -1;
        }
      },
      command);
  return Forwarded{command.index(), job};
}

// Takes what is queued right now, in sending order, and stops at the first failed try_recv, so it
// never waits. Call it only after the command or tick has run to its end, or later items are
// missed.
std::vector<Forwarded> drain(runtime::Receiver<MomoSourceCommand>& rx) {
  std::vector<Forwarded> out;
  while (auto command = rx.try_recv()) out.push_back(forwarded_of(*command));
  return out;
}

// Maps each host name to its job numbers in the order the table holds them. A host gets an entry
// only when a job is added to it, so a host left without jobs would not show up in the result.
std::map<std::string, std::vector<std::int32_t>> layout(const Periodic& periodic) {
  std::map<std::string, std::vector<std::int32_t>> out;
  for (std::size_t h = 0; h < periodic.host_count(); ++h) {
    for (const Job& job : periodic.host(h).jobs) out[periodic.host(h).name].push_back(job.id);
  }
  return out;
}

// Passing nullopt as the host gives the settings that an interval job is refused for; an empty
// string still counts as a host.
SchedulerCommand create_interval(std::int32_t id, std::optional<std::string> host,
                                 std::uint64_t seconds) {
  return CreateCommand{id, settings(std::move(host)), IntervalTrigger{seconds}};
}

// Leaves the host out on purpose: a job at times of day is accepted without one.
SchedulerCommand create_at(std::int32_t id, std::vector<std::uint32_t> times) {
  return CreateCommand{id, settings(std::nullopt), AtTrigger{std::move(times)}};
}

using Step = std::function<SchedulerCommand()>;

// One row of the table test: commands run in order on a fresh scheduler, then the state expected
// after the last one. The steps are functions, so each command is built only when its turn comes.
struct CommandCase {
  std::string_view name;
  std::vector<Step> commands;
  // Display texts of the errors, in order; empty for success.
  std::vector<std::string> errors;
  // What all steps together put into the momo queue. A refused command leaves no entry, which
  // shows that the check comes before the send.
  std::vector<Forwarded> forwarded;
  std::map<std::string, std::vector<std::int32_t>> periodic;
  // Counts jobs, not times: one job with the two times 3600 and 60 counts as 1.
  std::size_t times_of_day;
  // Whether a periodic job was added since the last re-phasing. No tick runs in these cases, so
  // the flag stays set once a Create with an interval succeeds, even if the job is destroyed
  // afterwards.
  bool dirty;
};

// The two tables are separate, so one job number can stand in both. Destroy looks in the periodic
// table first and removes from one table per call, which is why job 1 needs two Destroys to vanish
// completely.
std::vector<CommandCase> command_cases() {
  return {
      {"create with an interval files the job under its host",
       {[] { return create_interval(1, "db", 60); }},
       {""},
       {{0, 1}},
       {{"db", {1}}},
       0,
       true},
      {"create without host is neither forwarded nor recorded",
       {[] { return create_interval(1, std::nullopt, 60); }},
       {"No host in sensor settings"},
       {},
       {},
       0,
       false},
      {"an empty host is a host",
       {[] { return create_interval(1, "", 60); }},
       {""},
       {{0, 1}},
       {{"", {1}}},
       0,
       true},
      {"interval 0 is refused before it is forwarded",
       {[] { return create_interval(1, "db", 0); }},
       {"Invalid scan interval (0s)"},
       {},
       {},
       0,
       false},
      {"create at times of day needs no host",
       {[] {
         // The times are given out of order, and the job is still accepted.
         return create_at(2, {3600, 60});
       }},
       {""},
       {{0, 2}},
       {},
       1,
       false},
      {"a time of day of 86400 or more is refused",
       {[] {
         // 86400 is the first value outside a day, the largest valid one being 86399. The valid
         // 3600 beside it does not help: the whole command is refused.
         return create_at(2, {3600, 86400});
       }},
       {"Invalid time of day (86400s, must be below 86400s)"},
       {},
       {},
       0,
       false},
      {"re-creating under another host moves the job",
       {[] { return create_interval(1, "db", 60); }, [] { return create_interval(1, "web", 30); }},
       {"", ""},
       {{0, 1}, {0, 1}},
       {{"web", {1}}},
       0,
       true},
      {"destroy removes the periodic job and leaves a time-of-day job of that number",
       {[] { return create_interval(1, "db", 60); }, [] { return create_at(1, {60}); },
        [] { return SchedulerCommand{DestroyCommand{1}}; }},
       {"", "", ""},
       {{0, 1}, {0, 1}, {2, 1}},
       {},
       1,
       true},
      {"a second destroy then removes the time-of-day job",
       {[] { return create_interval(1, "db", 60); }, [] { return create_at(1, {60}); },
        [] { return SchedulerCommand{DestroyCommand{1}}; },
        [] { return SchedulerCommand{DestroyCommand{1}}; }},
       {"", "", "", ""},
       {{0, 1}, {0, 1}, {2, 1}, {2, 1}},
       {},
       0,
       true},
      {"destroy of an unknown job is still forwarded",
       {[] { return SchedulerCommand{DestroyCommand{42}}; }},
       {""},
       {{2, 42}},
       {},
       0,
       false},
      {"destroy all empties both tables after forwarding",
       {[] { return create_interval(1, "db", 60); }, [] { return create_interval(2, "web", 60); },
        [] { return create_at(3, {60}); }, [] { return SchedulerCommand{DestroyAllCommand{}}; }},
       {"", "", "", ""},
       {{0, 1}, {0, 2}, {0, 3}, {6, -1}},
       {},
       0,
       true},
      {"the other commands are forwarded and record nothing",
       {[] { return SchedulerCommand{ScanCommand{5}}; },
        [] {
          return SchedulerCommand{ScanPausedCommand{6, settings("h")}};
        },
        [] {
          return SchedulerCommand{MetaScanCommand{7, settings("h")}};
        },
        [] {
          return SchedulerCommand{CheckCommand{8, settings(std::nullopt)}};
        },
        [] { return SchedulerCommand{CapabilitiesCommand{}}; }},
       {"", "", "", "", ""},
       {{1, 5}, {3, 6}, {4, 7}, {5, 8}, {7, -1}},
       {},
       0,
       false},
  };
}

// Runs each row on its own scheduler and queue, so no row depends on another. The clock can be
// shared because nothing here advances it.
TEST(SchedulerOnCommand, Table) {
  runtime::ManualClock clock;
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.name);
    Scheduler scheduler(0, clock);
    // Far larger than the longest row, so no send ever waits for room and run_sync can finish
    // without a reader.
    auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(64);
    std::vector<std::string> errors;
    for (const Step& step : c.commands) {
      auto result = run_sync(scheduler.on_command(step(), momo_tx));
      // Success is stored as an empty string, which keeps the list as long as the list of steps
      // and ties each error to its position.
      errors.push_back(result ? "" : result.error().display());
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(drain(momo_rx), c.forwarded);
    EXPECT_EQ(layout(scheduler.periodic()), c.periodic);
    EXPECT_EQ(scheduler.trigger_at().size(), c.times_of_day);
    EXPECT_EQ(scheduler.dirty(), c.dirty);
    // Commands never move the counter; only ticks do.
    EXPECT_EQ(scheduler.algorithm().action_counter, 0u);
  }
}

// The capacity of 4 covers the three commands sent here, so nothing has to be drained in between.
TEST(SchedulerOnCommand, UnknownDestroyWarnsAfterForwarding) {
  qmk_logger::testing::Capture capture;
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(4);
  ASSERT_TRUE(run_sync(scheduler.on_command(DestroyCommand{42}, momo_tx)));
  // Must be an ASSERT: with no such event the loop below would compare nothing and pass.
  ASSERT_EQ(capture.count(Level::Warn, "scheduler", "Job not registered in scheduler"), 1u);
  for (const auto& event : capture.events()) {
    if (event.message == "Job not registered in scheduler") {
      EXPECT_EQ(event.field("job_id"), "42");
      EXPECT_EQ(event.spans, (std::vector<std::string>{"on_command"}));
    }
  }
  // A known job warns about nothing.
  ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(1, "h", 5), momo_tx)));
  ASSERT_TRUE(run_sync(scheduler.on_command(DestroyCommand{1}, momo_tx)));
  EXPECT_EQ(capture.count(Level::Warn, "scheduler", "Job not registered in scheduler"), 1u);
}

// Forwarding comes before the change to the tables, so a failed send leaves both as they were.
// Were the order reversed, the scheduler would hold jobs the momo source never heard of, or forget
// jobs it still has.
TEST(SchedulerOnCommand, ClosedMomoSourceLeavesTheTablesAlone) {
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(4);
  ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(1, "db", 60), momo_tx)));
  ASSERT_TRUE(run_sync(scheduler.on_command(create_at(2, {60}), momo_tx)));
  momo_rx.close();

  // Each command but the last would alter a table if it were applied: two add a job, two remove
  // one of the existing jobs, one removes both.
  std::vector<std::function<SchedulerCommand()>> commands = {
      [] { return create_interval(3, "web", 10); },
      [] { return create_at(4, {10}); },
      [] { return SchedulerCommand{DestroyCommand{1}}; },
      [] { return SchedulerCommand{DestroyCommand{2}}; },
      [] { return SchedulerCommand{DestroyAllCommand{}}; },
      [] { return SchedulerCommand{ScanCommand{1}}; },
  };
  for (auto& make : commands) {
    auto result = run_sync(scheduler.on_command(make(), momo_tx));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::MomoSourceShutDown);
    EXPECT_EQ(result.error().display(), "MomoSource has shut down");
  }
  EXPECT_EQ(layout(scheduler.periodic()),
            (std::map<std::string, std::vector<std::int32_t>>{{"db", {1}}}));
  EXPECT_EQ(scheduler.trigger_at().size(), 1u);
}

// A Destroy must not shift the remaining jobs in time, and neither Destroy nor DestroyAll may
// reset the counter the phases are measured against.
TEST(SchedulerOnCommand, DestroysKeepTheCounterAndThePhases) {
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(64);
  runtime::CancellationToken stop;
  for (std::int32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(id, "A", 10), momo_tx)));
  }
  ASSERT_TRUE(run_sync(scheduler.on_command(create_at(9, {60}), momo_tx)));
  // These ticks run at counter 0, 1 and 2. The first assigns the phases, and the second already
  // scans job 1; the drain below throws that Scan away together with the Creates.
  for (int tick = 0; tick < 3; ++tick) run_sync(scheduler.on_tick(0, momo_tx, stop));
  (void)drain(momo_rx);
  ASSERT_EQ(scheduler.algorithm().action_counter, 3u);

  // Phases 1, 4, 7. Job 3 takes job 1's place and keeps its phase: no re-phasing follows.
  ASSERT_TRUE(run_sync(scheduler.on_command(DestroyCommand{1}, momo_tx)));
  EXPECT_EQ(drain(momo_rx), (std::vector<Forwarded>{{2, 1}}));
  EXPECT_FALSE(scheduler.dirty());
  // The last job moves into the freed slot, so the order becomes 3, 2 while the phases 7 and 4
  // travel with their jobs.
  EXPECT_EQ(scheduler.periodic().host(0).jobs[0], (Job{3, std::chrono::seconds{10}, 7}));
  EXPECT_EQ(scheduler.periodic().host(0).jobs[1], (Job{2, std::chrono::seconds{10}, 4}));
  std::vector<Forwarded> scans;
  // Covers counter values 3 to 7: job 2 is due at 4 and job 3 at 7. A re-phasing after the Destroy
  // would set the dirty flag and could move these scans.
  for (int tick = 3; tick < 8; ++tick) {
    run_sync(scheduler.on_tick(0, momo_tx, stop));
    for (const Forwarded& f : drain(momo_rx)) scans.push_back(f);
  }
  EXPECT_EQ(scans, (std::vector<Forwarded>{{1, 2}, {1, 3}}));

  ASSERT_TRUE(run_sync(scheduler.on_command(DestroyAllCommand{}, momo_tx)));
  EXPECT_FALSE(scheduler.dirty());
  EXPECT_TRUE(scheduler.periodic().empty());
  EXPECT_TRUE(scheduler.trigger_at().empty());
  // Three ticks before the Destroy plus five after it; DestroyAll leaves the count alone.
  EXPECT_EQ(scheduler.algorithm().action_counter, 8u);
  EXPECT_EQ(drain(momo_rx), (std::vector<Forwarded>{{6, -1}}));
}

// The largest unsigned 64-bit value does not fit the signed count of std::chrono::seconds, and a
// plain conversion would turn it negative. The interval is capped at seconds::max() instead.
TEST(SchedulerOnCommand, HugeIntervalIsHeldAtTheLargestDuration) {
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(4);
  runtime::CancellationToken stop;
  ASSERT_TRUE(run_sync(scheduler.on_command(
      create_interval(1, "h", std::numeric_limits<std::uint64_t>::max()), momo_tx)));
  EXPECT_EQ(scheduler.periodic().host(0).jobs[0].interval, std::chrono::seconds::max());
  // Re-phasing and ticking with it work as with any other interval: due one tick after.
  run_sync(scheduler.on_tick(0, momo_tx, stop));
  // The first tick, at counter 0, gives the job phase 1 without scanning it; this one, at counter
  // 1, finds it due.
  run_sync(scheduler.on_tick(0, momo_tx, stop));
  EXPECT_EQ(drain(momo_rx), (std::vector<Forwarded>{{0, 1}, {1, 1}}));
}

// Follows five jobs on two hosts through fifteen ticks and checks when each is scanned, what the
// metrics count, and how the log spans nest.
TEST(SchedulerOnTick, RephasesAfterAnAddAndCountsDueScans) {
  qmk_logger::testing::Capture capture;
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto metrics = scheduler.metrics();
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(64);
  runtime::CancellationToken stop;
  for (std::int32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(id, "A", 10), momo_tx)));
  }
  ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(4, "B", 30), momo_tx)));
  ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(5, "B", 30), momo_tx)));
  (void)drain(momo_rx);

  // The worked example: A at 1, 4, 7; B at 8, 13.
  std::map<std::uint64_t, std::vector<std::int32_t>> scans;
  for (int tick = 0; tick < 15; ++tick) {
    // Read before the tick because on_tick advances the counter; the scans belong to the value the
    // tick started with.
    const std::uint64_t n = scheduler.algorithm().action_counter;
    run_sync(scheduler.on_tick(0, momo_tx, stop));
    EXPECT_FALSE(scheduler.dirty());
    for (const Forwarded& f : drain(momo_rx)) {
      EXPECT_EQ(f.index, 1u);
      scans[n].push_back(f.job_id);
    }
  }
  // Each job returns one interval after its phase: job 1 at 1 and 11, job 2 at 4 and 14. Job 3
  // would be next at 17 and jobs 4 and 5 at 38 and 43, all beyond the last tick at 14.
  EXPECT_EQ(scans, (std::map<std::uint64_t, std::vector<std::int32_t>>{
                       {1, {1}}, {4, {2}}, {7, {3}}, {8, {4}}, {11, {1}}, {13, {5}}, {14, {2}}}));
  EXPECT_EQ(metrics.current().sensor_scan_count, 7u);
  EXPECT_FALSE(stop.is_cancelled());
  // Every due Scan goes out in its own on_command span inside the tick's span.
  using Kind = qmk_logger::testing::CapturedSpanEvent::Kind;
  int ticks_entered = 0;
  bool tick_seen = false;
  std::size_t scan_spans = 0;
  for (const auto& span : capture.span_events()) {
    if (span.name == "on_tick") {
      // Adds 1 on entering and takes 1 off otherwise, so the value is 1 inside a tick and must be
      // back at 0 at the end.
      ticks_entered += span.kind == Kind::Enter ? 1 : -1;
      // The Creates above also opened on_command spans; this flag keeps those, which came before
      // the first tick, out of the count.
      tick_seen = true;
    } else if (span.name == "on_command" && span.kind == Kind::Enter && tick_seen) {
      EXPECT_EQ(ticks_entered, 1) << "a Scan span outside the tick";
      ++scan_spans;
    }
  }
  EXPECT_TRUE(tick_seen);
  EXPECT_EQ(ticks_entered, 0);
  EXPECT_EQ(scan_spans, 7u);
}

// Receivers should wake only when a value differs from the last one published. Each step below
// changes one thing or nothing and looks at the change mark.
TEST(SchedulerOnTick, NotifiesOnlyOnChange) {
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto metrics = scheduler.metrics();
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(64);
  runtime::CancellationToken stop;
  EXPECT_EQ(metrics.current(), (SchedulerMetrics{0, 0}));

  run_sync(scheduler.on_tick(0, momo_tx, stop));
  EXPECT_FALSE(metrics.has_changed()) << "no due job, same load";

  run_sync(scheduler.on_tick(3, momo_tx, stop));
  EXPECT_TRUE(metrics.has_changed());
  // borrow_and_update also marks the value as seen; without that, the next has_changed would still
  // report this change.
  EXPECT_EQ(metrics.borrow_and_update()->channel_load, 3u);

  run_sync(scheduler.on_tick(3, momo_tx, stop));
  EXPECT_FALSE(metrics.has_changed());

  ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(1, "h", 1), momo_tx)));
  // The load is still 3, so the change comes from the scan count alone. A job with interval 1 is
  // due on every tick, including the one that re-phases it.
  run_sync(scheduler.on_tick(3, momo_tx, stop));
  EXPECT_TRUE(metrics.has_changed());
  EXPECT_EQ(metrics.current(), (SchedulerMetrics{1, 3}));
}

// Three jobs are due in one tick and the queue is already closed. The single error in the log
// shows that the tick gives up at the first failed Scan instead of trying all three.
TEST(SchedulerOnTick, ClosedMomoSourceCancelsAndSkipsTheRest) {
  qmk_logger::testing::Capture capture;
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto metrics = scheduler.metrics();
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(64);
  runtime::CancellationToken stop;
  for (std::int32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(
        run_sync(scheduler.on_command(create_interval(id, "h" + std::to_string(id), 1), momo_tx)));
  }
  momo_rx.close();
  run_sync(scheduler.on_tick(0, momo_tx, stop));
  EXPECT_TRUE(stop.is_cancelled());
  // All three were found due and counted, though none reached the momo source.
  EXPECT_EQ(metrics.current().sensor_scan_count, 3u);
  EXPECT_EQ(capture.count(Level::Error, "scheduler", "MomoSource has shut down"), 1u);
  // The tick reports the failure, in its own span, once the Scan's on_command has ended.
  for (const auto& event : capture.events()) {
    if (event.message == "MomoSource has shut down") {
      EXPECT_EQ(event.spans, (std::vector<std::string>{"on_tick"}));
    }
  }
}

// A full queue delays Scans but loses none, and it is not treated as a shutdown.
TEST(SchedulerOnTick, FullMomoSourceQueueMakesTheTickWait) {
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto metrics = scheduler.metrics();
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(2);
  runtime::CancellationToken stop;
  ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(1, "a", 1), momo_tx)));
  ASSERT_TRUE(run_sync(scheduler.on_command(create_interval(2, "b", 1), momo_tx)));
  // The queue now holds the two Creates: the tick's Scans must wait for room.

  boost::asio::io_context io;
  // The tick will suspend until someone reads the queue, so it needs its own thread; with run_sync
  // this thread would block and never get to the reading below.
  auto done =
      boost::asio::co_spawn(io, scheduler.on_tick(0, momo_tx, stop), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  // The metrics are published before the Scans are sent, so a count of 2 shows that the tick has
  // started and found its jobs, even though it cannot finish yet.
  auto counted = run_sync(
      metrics.wait_for([](const SchedulerMetrics& m) { return m.sensor_scan_count == 2; }));
  EXPECT_TRUE(counted.has_value());
  // A wait of zero only asks for the state. Nothing has been read, so neither Scan fits into the
  // two occupied places and the tick cannot be done.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  std::vector<Forwarded> seen;
  // Each receive frees one place. The two Creates come out first, and the Scans follow as they get
  // in.
  while (seen.size() < 4) {
    auto item = run_sync(momo_rx.recv());
    ASSERT_TRUE(item.has_value());
    seen.push_back(forwarded_of(*item));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  runner.join();
  EXPECT_EQ(seen, (std::vector<Forwarded>{{0, 1}, {0, 2}, {1, 1}, {1, 2}}));
  EXPECT_FALSE(stop.is_cancelled());
}

// Here the queue closes under a tick already in progress, whereas the earlier test closes it
// beforehand. Both must end the same way: token cancelled, one error, tick finished.
TEST(SchedulerOnTick, MomoSourceClosingWhileATickWaitsEndsTheTick) {
  qmk_logger::testing::Capture capture;
  runtime::ManualClock clock;
  Scheduler scheduler(0, clock);
  auto metrics = scheduler.metrics();
  auto [momo_tx, momo_rx] = runtime::bounded_queue<MomoSourceCommand>(3);
  runtime::CancellationToken stop;
  for (std::int32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(
        run_sync(scheduler.on_command(create_interval(id, "h" + std::to_string(id), 1), momo_tx)));
  }
  // The queue is full with the Creates: the first Scan waits for room.
  boost::asio::io_context io;
  auto done =
      boost::asio::co_spawn(io, scheduler.on_tick(0, momo_tx, stop), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  // Makes sure the tick has counted its jobs before the close. Whether the first Scan is already
  // waiting at that moment does not matter, since sending to a closed queue fails just the same.
  ASSERT_TRUE(run_sync(metrics.wait_for([](const SchedulerMetrics& m) {
                return m.sensor_scan_count == 3;
              })).has_value());
  // Nobody reads the three Creates, so no room ever appears; only the close can end the wait.
  momo_rx.close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  runner.join();
  EXPECT_TRUE(stop.is_cancelled());
  EXPECT_EQ(capture.count(Level::Error, "scheduler", "MomoSource has shut down"), 1u);
  for (const auto& event : capture.events()) {
    if (event.message == "MomoSource has shut down") {
      EXPECT_EQ(event.spans, (std::vector<std::string>{"on_tick"}));
    }
  }
}

// The first constructor argument is the counter's starting value. The other tests here pass 0, so
// their counter equals the number of ticks run.
TEST(Scheduler, StartsEmptyWithItsCounter) {
  runtime::ManualClock clock;
  Scheduler scheduler(41, clock);
  EXPECT_EQ(scheduler.algorithm().action_counter, 41u);
  EXPECT_TRUE(scheduler.periodic().empty());
  EXPECT_TRUE(scheduler.trigger_at().empty());
  EXPECT_EQ(scheduler.trigger_at().period(), 86400u);
  EXPECT_EQ(scheduler.metrics().current(), (SchedulerMetrics{0, 0}));
  // Compares the whole text, so a renamed, added or reordered field in the debug output shows up
  // here.
  EXPECT_EQ(scheduler.debug(),
            "Scheduler { algorithm: Tolvan { action_counter: 41 }, periodic: Periodic({}), "
            "trigger_at: <timetable>, metrics_tx: WatchSender(Metrics { sensor_scan_count: 0, "
            "channel_load: 0 }) }");
}

}  // namespace
}  // namespace tarnwick::scheduler
