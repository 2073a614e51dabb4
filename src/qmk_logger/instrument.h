#pragma once

// Running an asynchronous operation inside a span.
//
//   co_await qmk_logger::instrument(span, handle_request(request));
//
// A span entered with Span::enter() must never be held across a co_await: the coroutine may
// resume on another thread, and while it is suspended the thread runs other work that would
// wrongly appear inside the span. instrument() instead runs the awaitable on an executor that
// enters the span around each piece of work it runs (each resumption) and leaves it when that
// piece returns, so the span is current exactly while the awaitable's own code runs. Each
// resumption therefore writes an "enter" and an "exit" line.
//
// Work that the instrumented code starts inline on its own thread (an operation that completes
// another coroutine synchronously) also runs inside the span until it suspends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger {

namespace detail {

// Enters the span around each function handed to the executor.
struct EnterSpanPolicy {
  std::shared_ptr<const SpanRecord> span;

  template <typename Inner, typename F>
  void run(const Inner& inner, F&& f) const {
    inner.execute([span = span, f = std::forward<F>(f)]() mutable {
      // Work run inline from work of the same span is inside it already.
      if (is_entered(span.get())) {
        std::move(f)();
        return;
      }
      EnteredSpan entered(span);
      std::move(f)();
    });
  }
  bool operator==(const EnterSpanPolicy&) const = default;
};

// Never runs a function inline: the caller's stack (and its entered spans) unwinds first.
struct PostPolicy {
  template <typename Inner, typename F>
  void run(const Inner& inner, F&& f) const {
    boost::asio::require(inner, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  bool operator==(const PostPolicy&) const = default;
};

template <typename P, typename E>
concept QueryableOn = boost::asio::can_query<const E&, const P&>::value;
template <typename P, typename E>
concept RequirableOn = boost::asio::can_require<const E&, const P&>::value;
template <typename P, typename E>
concept PreferableOn = boost::asio::can_prefer<const E&, const P&>::value;

// An executor that hands every function to `Inner` through `Policy`, and otherwise behaves as
// `Inner` (its queries, requirements and preferences are forwarded).
template <typename Inner, typename Policy>
class WrappingExecutor {
 public:
  WrappingExecutor(Inner inner, Policy policy)
      : inner_(std::move(inner)), policy_(std::move(policy)) {}

  template <typename F>
  void execute(F&& f) const {
    policy_.run(inner_, std::forward<F>(f));
  }

  template <QueryableOn<Inner> P>
  decltype(auto) query(const P& property) const {
    return boost::asio::query(inner_, property);
  }

  template <RequirableOn<Inner> P>
  auto require(const P& property) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, property))>;
    return WrappingExecutor<Required, Policy>(boost::asio::require(inner_, property), policy_);
  }

  template <PreferableOn<Inner> P>
  auto prefer(const P& property) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
    return WrappingExecutor<Preferred, Policy>(boost::asio::prefer(inner_, property), policy_);
  }

  friend bool operator==(const WrappingExecutor& a, const WrappingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.policy_ == b.policy_;
  }
  friend bool operator!=(const WrappingExecutor& a, const WrappingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  Policy policy_;
};

}  // namespace detail

// An executor that runs everything with `span` entered. Tasks spawned on it run inside the span
// for their whole life: co_spawn(span_executor(span, ex), task(), detached).
template <typename Executor>
boost::asio::any_io_executor span_executor(const Span& span, Executor executor) {
  if (!span.is_enabled()) return boost::asio::any_io_executor(std::move(executor));
  return boost::asio::any_io_executor(
      detail::WrappingExecutor(std::move(executor), detail::EnterSpanPolicy{span.shared()}));
}

// Runs `inner` with `span` entered whenever its code runs, and never across a suspension.
// The result (or exception) of `inner` is passed on. A disabled span costs nothing.
// `T` must be default-constructible or void, as for any co_spawn'ed awaitable.
template <typename T>
boost::asio::awaitable<T> instrument(Span span, boost::asio::awaitable<T> inner) {
  if (!span.is_enabled()) co_return co_await std::move(inner);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // The caller resumes through a posted function, outside the span's last resumption.
  const boost::asio::any_io_executor resume_caller(
      detail::WrappingExecutor(executor, detail::PostPolicy{}));
  co_return co_await boost::asio::co_spawn(
      span_executor(span, executor), std::move(inner),
      boost::asio::bind_executor(resume_caller, boost::asio::use_awaitable));
}

}  // namespace tarnwick::qmk_logger
