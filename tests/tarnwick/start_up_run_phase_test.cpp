// The run phase on real tasks of a real runtime: the real momo source and scheduler, with small
// stand-ins for the probe and the publishers whose ends the test decides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "momo_source/momo_source.h"
#include "publisher/byte_publisher.h"
#include "qmk_logger/capture.h"
#include "qmk_logger/init.h"
#include "runtime/bounded_queue.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "scheduler/scheduler.h"
#include "tarnwick/run_phase.h"

namespace tarnwick {

namespace {

using publisher::PublisherError;
using publisher::PublisherErrorKind;
using qmk_logger::Level;
using qmk_logger::testing::Capture;
using tarnwick::Ending;
using tarnwick::MainTask;
using tarnwick::MainTasks;

// A stand-in for a task that runs until `ends` is cancelled, holding `holds` (the probe holds
// the scheduler's only sender) until then; with `fails`, it ends by throwing.
boost::asio::awaitable<void> stand_in(runtime::CancellationToken ends,
                                      std::optional<scheduler::CommandSender> holds, bool fails) {
  co_await ends.cancelled();
  holds.reset();
  if (fails) throw std::runtime_error("Sender is not alive anymore");
}

// How a publisher's stand-in ends.
enum class End { Returns, WithError, Throws };

// A stand-in for a packed publisher that runs until `ends` is cancelled.
boost::asio::awaitable<std::expected<void, PublisherError>> publisher_stand_in(
    runtime::CancellationToken ends, End end) {
  co_await ends.cancelled();
  if (end == End::Throws) throw std::runtime_error("lost its queue");
  if (end == End::WithError) {
    const PublisherError gone{PublisherErrorKind::SenderGone};
    co_return std::unexpected(gone);
  }
  co_return std::expected<void, PublisherError>{};
}

// Counts the tasks that have not ended yet, so that a test can let every task end before it shuts
// its runtime down (a task left suspended is never freed).
template <typename R>
boost::asio::awaitable<R> counted_body(boost::asio::awaitable<R> work,
                                       std::shared_ptr<std::atomic<int>> live) {
  struct Ended {
    std::shared_ptr<std::atomic<int>> live;
    ~Ended() { --*live; }
  };
  Ended ended{live};
  if constexpr (std::is_void_v<R>) {
    co_await std::move(work);
  } else {
    co_return co_await std::move(work);
  }
}

template <typename R>
boost::asio::awaitable<R> counted(boost::asio::awaitable<R> work,
                                  std::shared_ptr<std::atomic<int>> live) {
  ++*live;
  return counted_body(std::move(work), std::move(live));
}

bool all_ended(const std::atomic<int>& live) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (live.load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Case {
  const char* name;
  MainTask first;                      // the task the test ends
  End end = End::Returns;              // ... and how, when it is a publisher
  std::string message;                 // the INFO line of the ending
  std::string result;                  // its `result` field, as the log line shows it (prefix)
  bool cancels = false;                // the run phase cancels the shutdown token
  std::optional<std::string> failure;  // what the process ends with
};

const Case kCases[] = {
    {"probe", MainTask::Probe, End::Returns, "Probe finished", "Ok(())", false, std::nullopt},
    {"scheduler", MainTask::Scheduler, End::Returns, "Scheduler finished", "Ok(Scheduler { ", true,
     std::nullopt},
    {"job data publisher", MainTask::JobDataPublisher, End::Returns, "Job data publisher finished",
     "Ok(())", true, std::nullopt},
    {"fastlane publisher fails", MainTask::FastlanePublisher, End::WithError,
     "Fastlane publisher finished", "Err(Sender is not alive anymore)", true,
     "Fastlane publisher failed (Sender is not alive anymore)"},
    {"job data publisher throws", MainTask::JobDataPublisher, End::Throws,
     "Job data publisher finished", "Err(task panicked (lost its queue))", true,
     "Job data publisher failed (task panicked (lost its queue))"},
    {"momo source", MainTask::MomoSource, End::Returns, "Momo source finished", "", false,
     std::nullopt},
};

TEST(RunPhase, TheFirstTaskToEndDecidesTheStop) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    auto built = runtime::Runtime::build(false, 2);
    ASSERT_TRUE(built.has_value());
    runtime::Runtime& rt = **built;

    runtime::CancellationToken shutdown;
    // Each task ends on the shutdown token, and the one under test also on its own trigger.
    runtime::CancellationToken trigger;
    auto ends_on = [&](MainTask task) { return task == c.first ? trigger : shutdown; };

    // The test holds a sender of each queue until the first ending is logged, so that the
    // chain of endings it sets off cannot overtake it.
    auto [momo_tx, momo_rx] = momo_source::command_queue(8);
    momo_source::MomoSource momo(momo::Modules{}, momo::KeyMap{}, {}, std::chrono::seconds(5));
    std::optional<momo_source::CommandSender> momo_held(momo_tx);
    auto [other_tx, other_rx] = momo_source::command_queue(8);
    scheduler::MomoSender scheduler_momo_tx = std::move(momo_tx);
    if (c.first == MainTask::MomoSource) {
      // The momo source ends first: the scheduler feeds another queue.
      scheduler_momo_tx = std::move(other_tx);
    }
    auto live = std::make_shared<std::atomic<int>>(0);
    auto momo_task =
        rt.spawn(counted(momo_source::MomoSource::run(std::move(momo), std::move(momo_rx)), live));

    auto [scheduler_tx, scheduler_rx] = runtime::bounded_queue<scheduler::SchedulerCommand>(8);
    std::optional<scheduler::CommandSender> scheduler_held(scheduler_tx);
    auto scheduler_task = rt.spawn(
        scheduler::Scheduler::run(scheduler::Scheduler(0), std::move(scheduler_rx),
                                  std::move(scheduler_momo_tx), ends_on(MainTask::Scheduler)));

    MainTasks tasks;
    tasks.probe.emplace(rt.spawn(
        counted(stand_in(ends_on(MainTask::Probe), std::move(scheduler_tx), false), live)));
    tasks.momo_source = &momo_task;
    tasks.scheduler.emplace(std::move(scheduler_task));
    auto end_of = [&](MainTask task) { return task == c.first ? c.end : End::Returns; };
    tasks.job_data_publisher.emplace(rt.spawn(counted(
        publisher_stand_in(ends_on(MainTask::JobDataPublisher), end_of(MainTask::JobDataPublisher)),
        live)));
    tasks.fastlane_publisher.emplace(
        rt.spawn(counted(publisher_stand_in(ends_on(MainTask::FastlanePublisher),
                                            end_of(MainTask::FastlanePublisher)),
                         live)));

    // A stop was asked for: each of these endings is a clean one unless the task failed.
    tarnwick::Stops stops;
    stops.shutdown = shutdown;
    stops.requested.cancel();
    auto run = rt.spawn(tarnwick::run_until_stopped(std::move(tasks), stops));
    // Nothing ends before the trigger.
    EXPECT_FALSE(run.is_finished());
    if (c.first == MainTask::MomoSource) {
      momo_held.reset();
    } else {
      trigger.cancel();
    }
    ASSERT_TRUE(capture.wait_for([](const auto& event) {
      return event.target == "tarnwick" && event.message.ends_with(" finished");
    }));
    momo_held.reset();
    scheduler_held.reset();
    if (c.first == MainTask::Probe) {
      // The probe's end closes the scheduler's queue: nothing else ends the scheduler here.
      EXPECT_FALSE(shutdown.is_cancelled());
    }
    auto ending = rt.block_on(run.wait());
    ASSERT_TRUE(ending.has_value());
    ASSERT_TRUE(ending->has_value());
    const Ending& end = **ending;
    EXPECT_EQ(end.first.task, c.first);
    EXPECT_EQ(end.first.failed, c.failure.has_value());
    EXPECT_EQ(shutdown.is_cancelled(), c.cancels);
    EXPECT_EQ(end.failure, c.failure);

    // One ending line with its result, then the momo source's shutdown.
    std::vector<std::string> order;
    std::optional<std::string> result;
    for (const auto& event : capture.events()) {
      if (event.target == "tarnwick" && event.message.ends_with(" finished")) {
        order.push_back(event.message);
        EXPECT_EQ(event.level, Level::Info);
        result = event.field("result");
      }
      if (event.message.starts_with("Shutting down remaining momo operations: ")) {
        order.push_back("shutdown");
      }
    }
    EXPECT_THAT(order, ::testing::ElementsAre(c.message, "shutdown"));
    if (c.result.empty()) {
      EXPECT_EQ(result, std::nullopt);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_THAT(*result, ::testing::StartsWith(c.result));
    }

    // Whatever still runs stops with the token.
    shutdown.cancel();
    other_rx.close();
    EXPECT_TRUE(all_ended(*live));
    rt.shutdown();
  }
}

TEST(RunPhase, AMomoSourceThatFailedIsNotShutDownAndCountsAsAFailure) {
  Capture capture;
  auto built = runtime::Runtime::build(false, 2);
  ASSERT_TRUE(built.has_value());
  runtime::Runtime& rt = **built;
  runtime::CancellationToken shutdown;

  auto failing = []() -> boost::asio::awaitable<momo_source::MomoSource> {
    throw std::runtime_error("lost");
    co_return momo_source::MomoSource(momo::Modules{}, momo::KeyMap{}, {}, std::chrono::seconds(1));
  };
  auto momo_task = rt.spawn(failing());
  MainTasks tasks;
  tasks.momo_source = &momo_task;
  tarnwick::Stops stops;
  stops.shutdown = shutdown;
  auto ending = rt.block_on(tarnwick::run_until_stopped(std::move(tasks), stops));
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->first.task, MainTask::MomoSource);
  EXPECT_EQ(ending->failure,
            std::optional<std::string>("Momo source failed (task panicked (lost))"));
  EXPECT_TRUE(capture.contains(Level::Info, "tarnwick", "Momo source finished"));
  for (const auto& event : capture.events()) {
    EXPECT_FALSE(event.message.starts_with("Shutting down remaining momo operations"));
  }
  rt.shutdown();
}

// A task that fails after another task's clean end was seen first: the probe, whose failure
// drops the scheduler's only sender so that the scheduler may end cleanly and be seen first, and
// a publisher that returns its error. The failure that came later still decides the outcome.
struct LateFailure {
  const char* name;
  MainTask task;
  std::string failure;
};

const LateFailure kLateFailures[] = {
    {"probe throws", MainTask::Probe, "Probe failed (task panicked (Sender is not alive anymore))"},
    {"fastlane publisher returns its error", MainTask::FastlanePublisher,
     "Fastlane publisher failed (Sender is not alive anymore)"},
};

TEST(RunPhase, AFailureSeenAfterAnotherTasksCleanEndIsPreferred) {
  for (const auto& c : kLateFailures) {
    SCOPED_TRACE(c.name);
    Capture capture;
    auto built = runtime::Runtime::build(false, 2);
    ASSERT_TRUE(built.has_value());
    runtime::Runtime& rt = **built;
    runtime::CancellationToken shutdown;
    runtime::CancellationToken scheduler_ends;
    runtime::CancellationToken fails;

    auto [momo_tx, momo_rx] = momo_source::command_queue(8);
    std::optional<momo_source::CommandSender> momo_held(momo_tx);
    auto live = std::make_shared<std::atomic<int>>(0);
    auto momo_task = rt.spawn(counted(
        momo_source::MomoSource::run(
            momo_source::MomoSource(momo::Modules{}, momo::KeyMap{}, {}, std::chrono::seconds(5)),
            std::move(momo_rx)),
        live));
    auto [scheduler_tx, scheduler_rx] = runtime::bounded_queue<scheduler::SchedulerCommand>(8);
    MainTasks tasks;
    tasks.momo_source = &momo_task;
    tasks.scheduler.emplace(rt.spawn(scheduler::Scheduler::run(
        scheduler::Scheduler(0), std::move(scheduler_rx), std::move(momo_tx), scheduler_ends)));
    auto failing_live = std::make_shared<std::atomic<int>>(0);
    if (c.task == MainTask::Probe) {
      tasks.probe.emplace(
          rt.spawn(counted(stand_in(fails, std::move(scheduler_tx), true), failing_live)));
    } else {
      tasks.fastlane_publisher.emplace(
          rt.spawn(counted(publisher_stand_in(fails, End::WithError), failing_live)));
    }

    tarnwick::Stops stops;
    stops.shutdown = shutdown;
    stops.requested.cancel();
    auto run = rt.spawn(tarnwick::run_until_stopped(std::move(tasks), stops));
    scheduler_ends.cancel();
    ASSERT_TRUE(capture.wait_for(Level::Info, "tarnwick", "Scheduler finished"));
    fails.cancel();
    ASSERT_TRUE(all_ended(*failing_live));
    // The failure is reported right after the task's body has ended, on the task's strand.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    momo_held.reset();

    auto ending = rt.block_on(run.wait());
    ASSERT_TRUE(ending.has_value());
    ASSERT_TRUE(ending->has_value());
    EXPECT_EQ((*ending)->first.task, MainTask::Scheduler);
    EXPECT_FALSE((*ending)->first.failed);
    EXPECT_EQ((*ending)->failure, std::optional<std::string>(c.failure));
    EXPECT_TRUE(all_ended(*live));
    rt.shutdown();
  }
}

// Without a stop asked for, a task that ends is never a clean stop, even when it returned.
TEST(RunPhase, ATaskThatEndsBeforeAStopWasRequestedIsAFailure) {
  Capture capture;
  auto built = runtime::Runtime::build(false, 2);
  ASSERT_TRUE(built.has_value());
  runtime::Runtime& rt = **built;
  runtime::CancellationToken ends;
  MainTasks tasks;
  tasks.job_data_publisher.emplace(rt.spawn(publisher_stand_in(ends, End::Returns)));
  auto run = rt.spawn(tarnwick::run_until_stopped(std::move(tasks), {}));
  ends.cancel();
  auto ending = rt.block_on(run.wait());
  ASSERT_TRUE(ending.has_value());
  ASSERT_TRUE(ending->has_value());
  EXPECT_FALSE((*ending)->first.failed);
  EXPECT_EQ((*ending)->failure,
            std::optional<std::string>("Job data publisher ended before a stop was requested"));
  rt.shutdown();
}

TEST(RunPhase, MissingTasksNeverEnd) {
  auto built = runtime::Runtime::build(true);
  ASSERT_TRUE(built.has_value());
  runtime::Runtime& rt = **built;
  runtime::CancellationToken ends;
  MainTasks tasks;
  tasks.job_data_publisher.emplace(rt.spawn(publisher_stand_in(ends, End::Returns)));
  auto stop = rt.spawn(tarnwick::select_stop(std::move(tasks)));
  ends.cancel();
  auto stopped = rt.block_on(stop.wait());
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(stopped->has_value());
  EXPECT_EQ((*stopped)->task, MainTask::JobDataPublisher);
  EXPECT_EQ((*stopped)->result, "Ok(())");
  rt.shutdown();
}

TEST(RunPhase, Messages) {
  EXPECT_EQ(tarnwick::finished_message(MainTask::Probe), "Probe finished");
  EXPECT_EQ(tarnwick::finished_message(MainTask::MomoSource), "Momo source finished");
  EXPECT_EQ(tarnwick::finished_message(MainTask::Scheduler), "Scheduler finished");
  EXPECT_EQ(tarnwick::finished_message(MainTask::JobDataPublisher), "Job data publisher finished");
  EXPECT_EQ(tarnwick::finished_message(MainTask::FastlanePublisher), "Fastlane publisher finished");
}

TEST(RunPhaseDeathTest, AFailedTaskEndsTheProcessWithStatusOneAfterTheShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qmk_logger::Guard guard;
        tarnwick::exit_after_failure(guard, "Fastlane publisher failed (task panicked (x))");
      },
      ::testing::ExitedWithCode(1), "^Fastlane publisher failed \\(task panicked \\(x\\)\\)\n$");
}

}  // namespace

}  // namespace tarnwick
