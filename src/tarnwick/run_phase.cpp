#include "tarnwick/run_phase.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "qmk_logger/init.h"
#include "qmk_logger/log.h"
#include "runtime/select.h"

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick";

// How long the logs may take to drain before a failed run ends the process.
constexpr std::chrono::milliseconds kFlushTimeout{2000};

template <typename R>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// The log line shows a failure's display text as the outcome's error arm.
void fail(Stopped& stopped, std::string failure) {
  stopped.failed = true;
  stopped.failure = std::move(failure);
  stopped.result = "Err(" + stopped.failure + ")";
}

// What a task returned; a task that returns an error value has failed as much as one that threw.
template <typename R>
void take_value(R& value, Stopped& stopped) {
  if constexpr (IsExpected<R>::value) {
    if (!value) {
      fail(stopped, value.error().display());
      return;
    }
    if constexpr (std::is_void_v<typename R::value_type>) {
      stopped.result = "Ok(())";
    } else {
      stopped.result = "Ok(" + value->debug() + ")";
    }
  } else {
    stopped.result = "Ok(" + value.debug() + ")";
  }
}

template <typename R>
void take_outcome(runtime::TaskHandle<R>& handle, Stopped& stopped) {
  auto taken = handle.try_take();
  if (!taken || !taken->has_value()) {
    fail(stopped, taken ? taken->error().display() : "the result was taken already");
    return;
  }
  if constexpr (std::is_void_v<R>) {
    stopped.result = "Ok(())";
  } else {
    take_value(**taken, stopped);
  }
}

// The first failure among the tasks that have ended, in task order.
template <typename R>
void note_failure(std::optional<runtime::TaskHandle<R>>& handle, MainTask task,
                  std::optional<std::string>& failure) {
  if (failure || !handle || !handle->is_finished()) return;
  Stopped stopped;
  take_outcome(*handle, stopped);
  if (stopped.failed) failure = std::string(task_name(task)) + " failed (" + stopped.failure + ")";
}

std::optional<std::string> failure_of_ended(MainTasks& tasks) {
  std::optional<std::string> failure;
  note_failure(tasks.probe, MainTask::Probe, failure);
  note_failure(tasks.scheduler, MainTask::Scheduler, failure);
  note_failure(tasks.job_data_publisher, MainTask::JobDataPublisher, failure);
  note_failure(tasks.fastlane_publisher, MainTask::FastlanePublisher, failure);
  return failure;
}

// The end of the probe or the momo source leaves the token untouched.
bool cancels_shutdown(MainTask task) {
  return task == MainTask::Scheduler || task == MainTask::JobDataPublisher ||
         task == MainTask::FastlanePublisher;
}

}  // namespace

std::string_view finished_message(MainTask task) {
  switch (task) {
    case MainTask::Probe:
      return "Probe finished";
    case MainTask::MomoSource:
      return "Momo source finished";
    case MainTask::Scheduler:
      return "Scheduler finished";
    case MainTask::JobDataPublisher:
      return "Job data publisher finished";
    case MainTask::FastlanePublisher:
      break;
  }
  return "Fastlane publisher finished";
}

std::string_view task_name(MainTask task) {
  switch (task) {
    case MainTask::Probe:
      return "Probe";
    case MainTask::MomoSource:
      return "Momo source";
    case MainTask::Scheduler:
      return "Scheduler";
    case MainTask::JobDataPublisher:
      return "Job data publisher";
    case MainTask::FastlanePublisher:
      break;
  }
  return "Fastlane publisher";
}

boost::asio::awaitable<Stopped> select_stop(MainTasks tasks) {
  Stopped stopped = co_await select_first(tasks);
  co_return stopped;
}

boost::asio::awaitable<Stopped> select_first(MainTasks& tasks) {
  runtime::Select select;
  std::vector<MainTask> branches;
  auto add = [&](auto* handle, MainTask task) {
    if (handle == nullptr) return;
    select.add(*handle);
    branches.push_back(task);
  };
  add(tasks.probe ? &*tasks.probe : nullptr, MainTask::Probe);
  add(tasks.momo_source, MainTask::MomoSource);
  add(tasks.scheduler ? &*tasks.scheduler : nullptr, MainTask::Scheduler);
  add(tasks.job_data_publisher ? &*tasks.job_data_publisher : nullptr, MainTask::JobDataPublisher);
  add(tasks.fastlane_publisher ? &*tasks.fastlane_publisher : nullptr, MainTask::FastlanePublisher);
  if (branches.empty()) {
    // Nothing can ever end; wait on the doorbell that nobody rings.
    select.add_custom([] { return false; });
  }

  const std::size_t branch = co_await select.next();
  Stopped stopped;
  stopped.task = branches.at(branch);
  switch (stopped.task) {
    case MainTask::Probe:
      take_outcome(*tasks.probe, stopped);
      tasks.probe.reset();
      break;
    case MainTask::MomoSource:
      break;
    case MainTask::Scheduler:
      take_outcome(*tasks.scheduler, stopped);
      tasks.scheduler.reset();
      break;
    case MainTask::JobDataPublisher:
      take_outcome(*tasks.job_data_publisher, stopped);
      tasks.job_data_publisher.reset();
      break;
    case MainTask::FastlanePublisher:
      take_outcome(*tasks.fastlane_publisher, stopped);
      tasks.fastlane_publisher.reset();
      break;
  }
  co_return stopped;
}

boost::asio::awaitable<Ending> run_until_stopped(MainTasks tasks, Stops stops) {
  runtime::TaskHandle<momo_source::MomoSource>* momo = tasks.momo_source;
  Ending ending;
  ending.first = co_await select_first(tasks);
  const bool asked = stops.requested.is_cancelled();
  const Stopped& first = ending.first;
  const std::string message(finished_message(first.task));
  if (first.task == MainTask::MomoSource) {
    QMK_INFO(kTarget, message);
  } else {
    QMK_INFO(kTarget, message, qmk_logger::display("result", first.result));
  }
  if (first.failed) {
    ending.failure = std::string(task_name(first.task)) + " failed (" + first.failure + ")";
  }
  if (cancels_shutdown(first.task)) stops.shutdown.cancel();

  if (momo != nullptr) {
    // Ends once the probe and the scheduler have stopped and the momo source's queue is
    // drained; at once when the momo source was the task that ended.
    auto handed_back = co_await momo->wait();
    if (!handed_back) {
      if (!ending.failure) {
        ending.failure = "Momo source failed (" + handed_back.error().display() + ")";
      }
    } else {
      momo_source::MomoSource source = std::move(*handed_back);
      co_await source.shutdown();
    }
  }
  // Nothing reports results any more: what the publishers hold is all there is.
  if (stops.drain) co_await stops.drain->run(*stops.clock, stops.drain_bound, stops.hurry);

  if (!ending.failure) ending.failure = failure_of_ended(tasks);
  if (!ending.failure && !asked) {
    ending.failure = std::string(task_name(first.task)) + " ended before a stop was requested";
  }
  co_return ending;
}

void exit_after_failure(qmk_logger::Guard& guard, const std::string& failure) {
  // Replacing the caller's guard releases it now; _Exit runs no destructors, so it would otherwise
  // never be released.
  guard = qmk_logger::Guard{};
  qmk_logger::flush(kFlushTimeout);
  const std::string line = failure + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // _Exit need not flush stdio buffers, so the line is pushed out explicitly.
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace tarnwick
