#pragma once

// Handles of running work with a result: coroutines spawned on the runtime and jobs on the
// blocking pool (see "runtime/blocking_pool.h") both give a `TaskHandle<R>`.
//
//   runtime::TaskHandle<int> handle = runtime::spawn(strand, compute());
//   if (handle.is_finished()) ...;
//   std::expected<int, runtime::JoinError> result = co_await handle.wait();
//
// Dropping a handle detaches the work: it runs on, and its result is discarded.
// A handle is a select source: ready once the work has finished.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/doorbell.h"

namespace tarnwick::runtime {

// Why work ended without a result.
struct JoinError {
  enum class Kind {
    Panicked,  // the work threw; `cause` holds what it said
    Dropped,   // the work was destroyed before it finished (its runtime ended, or the blocking
               // pool could not start a thread for it)
  };
  Kind kind;
  std::string cause;

  std::string display() const {
    switch (kind) {
      case Kind::Panicked:
        return "task panicked (" + cause + ")";
      case Kind::Dropped:
        break;
    }
    return "task was dropped before it finished (" + cause + ")";
  }
};

template <typename R>
using JoinResult = std::expected<R, JoinError>;

namespace detail {

// Where finished work leaves its result for its handle.
template <typename R>
class Completion {
 public:
  void set(JoinResult<R> result) {
    DoorbellPtr bell;
    {
      std::lock_guard lock(mutex_);
      if (result_ || taken_) return;
      result_.emplace(std::move(result));
      bell = bell_;
    }
    bell->ring();
  }

  bool is_finished() const {
    std::lock_guard lock(mutex_);
    return result_.has_value() || taken_;
  }

  std::optional<JoinResult<R>> try_take() {
    std::lock_guard lock(mutex_);
    if (!result_) return std::nullopt;
    std::optional<JoinResult<R>> out = std::move(result_);
    result_.reset();
    taken_ = true;
    return out;
  }

  DoorbellPtr bell() const {
    std::lock_guard lock(mutex_);
    return bell_;
  }

  void attach(DoorbellPtr bell) {
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      bell_ = bell;
      done = result_.has_value();
    }
    if (done) bell->ring();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<JoinResult<R>> result_;
  bool taken_ = false;
  DoorbellPtr bell_ = make_doorbell();
};

// The producing side of a Completion, owned by the work. If the work is destroyed without
// reporting, the handle learns that it was dropped.
template <typename R>
class Promise {
 public:
  Promise(std::shared_ptr<Completion<R>> completion, std::string drop_cause)
      : completion_(std::move(completion)), drop_cause_(std::move(drop_cause)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) noexcept = default;
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() {
    if (completion_) {
      completion_->set(std::unexpected(JoinError{JoinError::Kind::Dropped, drop_cause_}));
    }
  }

  void set(JoinResult<R> result) {
    if (!completion_) return;
    completion_->set(std::move(result));
    completion_.reset();
  }

  // Runs `work` and reports its value, or what it threw. `work` (and what it holds) is
  // destroyed before the result is reported.
  template <typename Work>
  void run(Work&& work) {
    std::optional<JoinResult<R>> outcome;
    try {
      auto owned = std::move(work);
      if constexpr (std::is_void_v<R>) {
        owned();
        outcome.emplace();
      } else {
        outcome.emplace(owned());
      }
    } catch (const std::exception& e) {
      outcome.emplace(std::unexpected(JoinError{JoinError::Kind::Panicked, e.what()}));
    } catch (...) {
      outcome.emplace(std::unexpected(JoinError{JoinError::Kind::Panicked, "unknown exception"}));
    }
    set(std::move(*outcome));
  }

 private:
  std::shared_ptr<Completion<R>> completion_;
  std::string drop_cause_;
};

}  // namespace detail

template <typename R>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::Completion<R>> completion)
      : completion_(std::move(completion)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() = default;

  // True once the work has ended (with a result, an exception, or by being dropped).
  bool is_finished() const { return completion_->is_finished(); }

  // Waits for the end of the work and takes its result. Call once.
  boost::asio::awaitable<JoinResult<R>> wait() {
    for (;;) {
      if (auto result = completion_->try_take()) co_return std::move(*result);
      co_await completion_->bell()->wait();
    }
  }

  // Takes the result if the work has ended; nullopt otherwise (or when already taken).
  std::optional<JoinResult<R>> try_take() { return completion_->try_take(); }

  // Select source.
  bool ready() const { return is_finished(); }
  void attach(DoorbellPtr bell) { completion_->attach(std::move(bell)); }

 private:
  std::shared_ptr<detail::Completion<R>> completion_;
};

namespace detail {

// Runs the work and reports its outcome. The work's coroutine frame (with everything the task
// was given, such as the last sender of a queue) is destroyed before the handle learns that the
// task has finished, so "finished" means "released" too.
template <typename R>
boost::asio::awaitable<void> run_and_report(boost::asio::awaitable<R> work, Promise<R> promise) {
  std::optional<JoinResult<R>> outcome;
  try {
    auto owned = std::move(work);
    if constexpr (std::is_void_v<R>) {
      co_await std::move(owned);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(owned));
    }
  } catch (const std::exception& e) {
    outcome.emplace(std::unexpected(JoinError{JoinError::Kind::Panicked, e.what()}));
  } catch (...) {
    outcome.emplace(std::unexpected(JoinError{JoinError::Kind::Panicked, "unknown exception"}));
  }
  promise.set(std::move(*outcome));
}

}  // namespace detail

// Starts `work` on `executor` (give each long-running task its own strand) and returns its
// handle. An exception escaping the coroutine ends only that task and reaches the handle as
// `JoinError::Kind::Panicked`.
template <typename Executor, typename R>
TaskHandle<R> spawn(const Executor& executor, boost::asio::awaitable<R> work) {
  auto completion = std::make_shared<detail::Completion<R>>();
  detail::Promise<R> promise(completion, "the runtime ended before the task finished");
  boost::asio::co_spawn(executor, detail::run_and_report<R>(std::move(work), std::move(promise)),
                        boost::asio::detached);
  return TaskHandle<R>(std::move(completion));
}

}  // namespace tarnwick::runtime
