/*
 * Runs coroutines on real io_contexts and checks that a span is current just while its own work
 * runs. Workers log, then yield through the executor, so that other coroutines run between their
 * steps; the recorded lines or captured events then show which spans each step saw. Both ways of
 * attaching a span are covered: instrument wraps one awaitable, and span_executor wraps the
 * executor of a whole task.
 */
#include "qmk_logger/instrument.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qmk_logger/capture.h"
#include "qmk_logger/log.h"
#include "shared_dispatcher.h"

namespace tarnwick::qmk_logger {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;

// Posting puts the rest of the coroutine at the back of the executor's queue, so other ready
// coroutines get their turn before it resumes. Without this suspension the tests would never see
// two coroutines interleave.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The coroutine frame keeps the view but not the characters, so the target must outlive the task;
// the tests pass literals.
asio::awaitable<int> worker(std::string_view target) {
  QMK_INFO(target, "Step 1");
  co_await yield_once();
  QMK_INFO(target, "Step 2");
  co_await yield_once();
  QMK_INFO(target, "Step 3");
  co_return 42;
}

asio::awaitable<void> other(std::string_view target) {
  for (int i = 0; i < 4; ++i) {
    QMK_INFO(target, "Other");
    co_await yield_once();
  }
}

TEST(Instrument, TheSpanIsCurrentOnlyWhileTheAwaitableRuns) {
  auto& channels = testing::shared_channels();
  asio::io_context io;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Span span = QMK_SPAN(Level::Info, "instrument::one", "request", field("id", 1));
        result = co_await instrument(span, worker("instrument::one"));
        QMK_INFO("instrument::one", "Caller after");
      },
      asio::detached);
  asio::co_spawn(io, other("instrument::other"), asio::detached);
  io.run();

  EXPECT_EQ(result, 42);
  Lines steps;
  for (const std::string& line : channels.info->lines("instrument::one")) {
    // The info channel also gets lines for entering and leaving the span. They are taken out here
    // and counted separately below.
    if (line.find("enter") == std::string::npos && line.find("exit") == std::string::npos) {
      steps.push_back(line);
    }
  }
  EXPECT_EQ(steps, (Lines{" INFO request{id=1}: instrument::one: Step 1\n",
                          " INFO request{id=1}: instrument::one: Step 2\n",
                          " INFO request{id=1}: instrument::one: Step 3\n",
                          " INFO instrument::one: Caller after\n"}));
  // The other coroutine ran between the steps and never saw the span.
  EXPECT_EQ(channels.info->lines("instrument::other"),
            Lines(4, " INFO instrument::other: Other\n"));
  // Entered and exited around every resumption, in pairs.
  const auto enters = channels.info->lines("instrument::one: enter").size();
  // The worker suspends twice and so runs in three stretches, each needing its own enter. More are
  // allowed, since the wrapper may resume more often.
  EXPECT_GE(enters, 3u);
  EXPECT_EQ(channels.info->lines("instrument::one: exit").size(), enters);
  // The loop ran on this thread, so a span left entered would still be in its context.
  EXPECT_TRUE(current_spans().empty());
}

asio::awaitable<int> failing() {
  co_await yield_once();
  throw std::runtime_error("broken");
}

// The exception is caught inside the outer coroutine because detached ignores how a task ends; one
// that missed this catch would leave `caught` empty.
TEST(Instrument, PassesExceptionsOn) {
  testing::shared_channels();
  asio::io_context io;
  std::string caught;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Span span = QMK_SPAN(Level::Info, "instrument::error", "request");
        try {
          co_await instrument(span, failing());
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "broken");
}

// A disabled span must not silence the work it wraps: the worker's own target is still enabled, so
// its three lines appear and its result comes back.
TEST(Instrument, ADisabledSpanRunsTheAwaitableAsItIs) {
  testing::shared_channels();
  asio::io_context io;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Span span = QMK_SPAN(Level::Info, "quiet", "request");
        EXPECT_FALSE(span.is_enabled());
        result = co_await instrument(span, worker("instrument::disabled"));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(testing::shared_channels().info->lines("instrument::disabled").size(), 3u);
}

asio::awaitable<void> task_steps(int task) {
  for (int i = 0; i < 50; ++i) {
    QMK_DEBUG("instrument::threads", "Step", field("task", task));
    co_await yield_once();
  }
}

TEST(Instrument, EachTaskKeepsItsSpanAcrossThreads) {
  testing::Capture capture;
  asio::io_context io;
  constexpr int kTasks = 6;
  for (int task = 0; task < kTasks; ++task) {
    // The strand keeps one task from running on two threads at once, yet each resumption may land
    // on a different thread. A span kept only in thread-local state would then be lost or leak
    // into another task.
    asio::co_spawn(
        asio::make_strand(io),
        [task]() -> asio::awaitable<void> {
          Span span = QMK_SPAN(Level::Info, "instrument::threads", "task" + std::to_string(task));
          co_await instrument(span, task_steps(task));
          QMK_DEBUG("instrument::threads", "Done", field("task", task));
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // The tasks are spawned before the threads start, so run() finds work and does not return early.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();

  int steps = 0;
  int done = 0;
  for (const auto& event : capture.events()) {
    if (event.target != "instrument::threads") continue;
    const std::string task = *event.field("task");
    if (event.message == "Step") {
      ++steps;
      EXPECT_EQ(event.spans, std::vector<std::string>{"task" + task});
    } else {
      ++done;
      // The span object still exists at this point, but it stopped being current when instrument
      // returned.
      EXPECT_TRUE(event.spans.empty());
    }
  }
  EXPECT_EQ(steps, kTasks * 50);
  EXPECT_EQ(done, kTasks);
}

// The span comes from the executor here, so the worker needs no wrapper; the second task uses the
// plain executor and must stay outside the span.
TEST(Instrument, SpanExecutorKeepsAWholeTaskInsideTheSpan) {
  testing::Capture capture;
  asio::io_context io;
  Span span = QMK_SPAN(Level::Info, "instrument::executor", "whole_task");
  asio::co_spawn(span_executor(span, io.get_executor()), worker("instrument::executor"),
                 asio::detached);
  asio::co_spawn(io, other("instrument::executor_other"), asio::detached);
  io.run();
  int steps = 0;
  for (const auto& event : capture.events()) {
    if (event.target == "instrument::executor") {
      ++steps;
      EXPECT_EQ(event.spans, std::vector<std::string>{"whole_task"});
    } else if (event.target == "instrument::executor_other") {
      EXPECT_TRUE(event.spans.empty());
    }
  }
  // The count also proves that the loop above really compared something.
  EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace tarnwick::qmk_logger
