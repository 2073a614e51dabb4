#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "momo_source/momo_source.h"
#include "publisher/byte_publisher.h"
#include "publisher/drain.h"
#include "qmk_logger/init.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "scheduler/scheduler.h"

// The run phase: waiting for the first of the five main tasks to end, then the stopping phase
// that ends the momo source in order.
namespace tarnwick {

enum class MainTask { Probe, MomoSource, Scheduler, JobDataPublisher, FastlanePublisher };

// "Probe finished", "Momo source finished", ...
std::string_view finished_message(MainTask task);
// "Probe", "Momo source", ...
std::string_view task_name(MainTask task);

// A packed publisher's task, which may end with an error value of its own.
using PublisherTask = runtime::TaskHandle<std::expected<void, publisher::PublisherError>>;

// The five main tasks as the run phase waits for them. The momo source's handle is borrowed: it
// is waited for again after another task ended first.
struct MainTasks {
  std::optional<runtime::TaskHandle<void>> probe;
  runtime::TaskHandle<momo_source::MomoSource>* momo_source = nullptr;
  std::optional<runtime::TaskHandle<scheduler::Scheduler>> scheduler;
  std::optional<PublisherTask> job_data_publisher;
  std::optional<PublisherTask> fastlane_publisher;
};

// Which task ended first and how.
struct Stopped {
  MainTask task = MainTask::Probe;
  // The outcome in debug form ("Ok(())", "Ok(Scheduler { ... })", "Err(Sender is not alive
  // anymore)", "Err(task panicked (...))"); empty for the momo source, whose outcome stays in
  // its handle.
  std::string result;
  // The task ended through a failure (it returned an error, threw, or was dropped) rather than
  // returning its result.
  bool failed = false;
  // The failure's display text.
  std::string failure;
};

// Waits until the first of the tasks ends; each wake-up polls the tasks from a random start. A
// task that is not there never ends. Every handle but the momo source's is consumed; the others
// are dropped without stopping their tasks.
boost::asio::awaitable<Stopped> select_stop(MainTasks tasks);

// The same on borrowed handles: the first task's handle is consumed, the others stay, so that
// the stop can look at them again.
boost::asio::awaitable<Stopped> select_first(MainTasks& tasks);

// The bound of the publishers' drain at a stop, for both together.
inline constexpr std::chrono::seconds kPublisherDrainBound{10};

// What a stop is driven by.
struct Stops {
  // The process-wide token: the run phase cancels it when the scheduler or a publisher ended.
  runtime::CancellationToken shutdown;
  // Cancelled when a stop was asked for (a termination signal). A task that ends before is
  // never a clean stop.
  runtime::CancellationToken requested;
  // Cancelled by a second signal: the drain ends at once.
  runtime::CancellationToken hurry;
  // The packed publishers' drain, run once the momo source has shut down (see
  // "publisher/drain.h"); without one the publishers are left to the runtime.
  std::optional<publisher::Drain> drain;
  std::chrono::steady_clock::duration drain_bound = kPublisherDrainBound;
  runtime::Clock* clock = &runtime::real_clock();
};

// How the stopping phase ended: the first task, and a failure that makes the process end with
// status 1 after the orderly shutdown.
struct Ending {
  Stopped first;
  // "<task> failed (<cause>)" for the first task, the momo source or any other task that had
  // ended by the end of the stop, in that order; "<task> ended before a stop was requested"
  // when the first task ended on its own while nothing had failed.
  std::optional<std::string> failure;
};

// The run phase and the stopping phase: waits for the first task, logs its ending (INFO, target
// `tarnwick`), cancels `shutdown` when the scheduler or a publisher ended, waits for the momo
// source's task unless it ended first, runs the momo source's shutdown on what the task handed
// back, and then drains the publishers. A task whose failure destroyed what another task
// waited on may be seen after that other task's plain end: every task that has ended is looked
// at, and a failure is preferred.
boost::asio::awaitable<Ending> run_until_stopped(MainTasks tasks, Stops stops);

// After the shutdown of a run in which a main task failed: shuts the log outputs down in order,
// writes `failure` and a line feed to standard error as the last thing the process writes, and
// ends the process with status 1 (a signal-driven or otherwise orderly stop ends with 0).
[[noreturn]] void exit_after_failure(qmk_logger::Guard& guard, const std::string& failure);

}  // namespace tarnwick
