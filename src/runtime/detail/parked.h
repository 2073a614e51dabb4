#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <tuple>
#include <utility>

namespace tarnwick::runtime::detail {

// A suspended operation: the completion handler of a coroutine (or any other asynchronous
// waiter) that one of our primitives holds until it can complete it.
//
// While parked it keeps work tracked on the waiter's executor, so that an io_context whose only
// pending work is "wait for an item from a plain thread" does not run out of work and return.
// Completion is always posted to the waiter's own executor (its strand, for a task on a strand):
// it never resumes the waiter inline on the thread that woke it, so a producer on a plug-in
// thread never runs consumer code, and no lock of ours is held while the waiter runs.
template <typename... Args>
class Parked {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  template <typename H>
  explicit Parked(H&& handler)
      : work_(boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(
                                      handler, boost::asio::system_executor())),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<H>(handler)) {}

  Parked(Parked&&) noexcept = default;
  Parked& operator=(Parked&&) noexcept = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked() = default;

  // Completes the waiter on its executor. Consumes the parked operation.
  //
  // The tracked work travels inside the posted function and ends on the waiter's thread: once
  // the post has returned, the waking thread (perhaps a plug-in thread) never touches the
  // io_context again, which may be gone as soon as the waiter has run.
  void complete(Args... args) && {
    // Post through an untracked copy: a tracked one would end its work here, on this thread.
    boost::asio::any_io_executor executor =
        boost::asio::prefer(work_, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(executor, [work = std::move(work_), handler = std::move(handler_),
                                 values = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... v) { std::move(handler)(std::move(v)...); }, std::move(values));
    });
  }

 private:
  boost::asio::any_io_executor work_;
  Handler handler_;
};

}  // namespace tarnwick::runtime::detail
