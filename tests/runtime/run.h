#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "runtime/runtime.h"

namespace tarnwick::runtime::testing {

// Runs a test coroutine to its end on a fresh runtime and returns its value.
template <typename R>
R run(boost::asio::awaitable<R> work, bool slim = true) {
  auto built = Runtime::build(slim);
  if (!built) throw std::runtime_error(built.error().display());
  auto result = (*built)->block_on(std::move(work));
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Lets every other ready handler on this executor run once before resuming.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace tarnwick::runtime::testing
