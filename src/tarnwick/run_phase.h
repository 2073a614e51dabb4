#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "momo_source/momo_source.h"
#include "qmk_logger/init.h"
#include "runtime/cancellation_token.h"
#include "runtime/task.h"
#include "scheduler/scheduler.h"

// The run phase: waiting for the first of the five main tasks to end, then the stopping phase
// that ends the momo source in order.
namespace tarnwick::main {

enum class MainTask { Probe, MomoSource, Scheduler, JobDataPublisher, FastlanePublisher };

// "Probe finished", "Momo source finished", ...
std::string_view finished_message(MainTask task);
// "Probe", "Momo source", ...
std::string_view task_name(MainTask task);

// The five main tasks as the run phase waits for them. The momo source's handle is borrowed: it
// is waited for again after another task ended first.
struct MainTasks {
  std::optional<runtime::TaskHandle<void>> probe;
  runtime::TaskHandle<momo_source::MomoSource>* momo_source = nullptr;
  std::optional<runtime::TaskHandle<scheduler::Scheduler>> scheduler;
  std::optional<runtime::TaskHandle<void>> job_data_publisher;
  std::optional<runtime::TaskHandle<void>> fastlane_publisher;
};

// Which task ended first and how.
struct Stopped {
  MainTask task = MainTask::Probe;
  // The outcome in debug form ("Ok(())", "Ok(Scheduler { ... })", "Err(task panicked (...))");
  // empty for the momo source, whose outcome stays in its handle.
  std::string result;
  // The task ended through a failure (it threw, or it was dropped) rather than returning.
  bool failed = false;
  // The failure's display text.
  std::string failure;
};

// Waits until the first of the tasks ends; each wake-up polls the tasks from a random start. A
// task that is not there never ends. Every handle but the momo source's is consumed; the others
// are dropped without stopping their tasks.
boost::asio::awaitable<Stopped> select_stop(MainTasks tasks);

// How the stopping phase ended: the first task, and a failure of a task that makes the process
// end with status 1 after the orderly shutdown (the first task's, or the momo source's).
struct Ending {
  Stopped first;
  std::optional<std::string> failure;  // "<task> failed (<cause>)"
};

// The run phase and the stopping phase: waits for the first task, logs its ending (INFO, target
// `tarnwick`), cancels `shutdown` when the scheduler or a publisher ended, waits for the momo
// source's task unless it ended first, and runs the momo source's shutdown on what the task
// handed back.
boost::asio::awaitable<Ending> run_until_stopped(MainTasks tasks,
                                                 runtime::CancellationToken shutdown);

// After the shutdown of a run in which a main task failed: shuts the log outputs down in order,
// writes `failure` and a line feed to standard error as the last thing the process writes, and
// ends the process with status 1 (a signal-driven or otherwise orderly stop ends with 0).
[[noreturn]] void exit_after_failure(qmk_logger::Guard& guard, const std::string& failure);

}  // namespace tarnwick::main
