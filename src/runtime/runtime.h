#pragma once

// The one asynchronous runtime of the process: one io_context, run either on the calling
// (main) thread only ("slim") or on one worker thread per core.
//
//   auto built = runtime::Runtime::build(config.slim);
//   if (!built) { /* "Failed building the Runtime" with built.error().display() */ }
//   runtime::Runtime& rt = **built;
//   auto outcome = rt.block_on(async_main(rt, config));   // runs until async_main returns
//   rt.shutdown();                                        // tasks still running are dropped
//
// Tasks are spawned each on their own strand (`spawn`), so a task's own code never runs on two
// threads at once even on the multi-threaded runtime. Blocking work goes to the blocking pool
// ("runtime/blocking_pool.h"), never onto the runtime's threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace tarnwick::runtime {

struct RuntimeError {
  std::string cause;
  std::string display() const { return "Failed building the Runtime (" + cause + ")"; }
};

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Strand = boost::asio::strand<Executor>;

  // Slim: the io_context runs only inside `block_on`, on the calling thread. Otherwise it runs
  // on `worker_threads` threads (0: one per core as `std::thread::hardware_concurrency()`
  // reports, at least one), started here.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build(
      bool slim, std::size_t worker_threads = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down (if not done). The io_context itself is never freed: threads outside the runtime
  // (plug-in calls on the blocking pool, NATS callbacks) may still be posting wake-ups into it,
  // and a post ends by touching the context. Tasks still suspended are never resumed again.
  ~Runtime();

  bool is_slim() const { return slim_; }
  // Threads that run tasks: 1 when slim (the caller of `block_on`).
  std::size_t thread_count() const { return slim_ ? 1 : workers_.size(); }

  boost::asio::io_context& io_context() { return *io_; }
  Executor executor() { return io_->get_executor(); }
  Strand make_strand() { return boost::asio::make_strand(*io_); }

  // Starts `work` on a new strand of this runtime.
  template <typename R>
  TaskHandle<R> spawn(boost::asio::awaitable<R> work) {
    return runtime::spawn(make_strand(), std::move(work));
  }

  // Runs `work` on a new strand and blocks the calling thread until it has finished. Slim: the
  // calling thread runs the io_context meanwhile (every task runs on it). Do not call from a
  // runtime thread.
  template <typename R>
  JoinResult<R> block_on(boost::asio::awaitable<R> work) {
    TaskHandle<R> handle = spawn(std::move(work));
    if (slim_) {
      while (!handle.is_finished()) {
        if (io_->run_one() == 0) break;  // stopped: nothing can finish any more
      }
      if (io_->stopped() && !shut_down_) io_->restart();
    } else {
      std::promise<void> finished;
      auto done = finished.get_future();
      boost::asio::co_spawn(make_strand(), watch_finish(handle, std::move(finished)),
                            boost::asio::detached);
      done.wait();
    }
    if (auto result = handle.try_take()) return std::move(*result);
    return std::unexpected(JoinError{JoinError::Kind::Dropped, "the runtime stopped"});
  }

  // Stops the io_context and joins the worker threads. Tasks still running stay suspended for
  // good (they are dropped, not resumed). Idempotent.
  void shutdown();

 private:
  Runtime(bool slim);

  template <typename R>
  static boost::asio::awaitable<void> watch_finish(TaskHandle<R>& handle,
                                                   std::promise<void> finished) {
    auto bell = make_doorbell();
    handle.attach(bell);
    while (!handle.is_finished()) co_await bell->wait();
    finished.set_value();
  }

  bool slim_;
  boost::asio::io_context* io_;  // never freed, see ~Runtime
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

}  // namespace tarnwick::runtime
