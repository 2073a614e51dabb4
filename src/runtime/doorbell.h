#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/parked.h"

namespace tarnwick::runtime {

// A sticky wake-up signal with at most one waiter.
//
// Sources (queues, watches, tokens, task handles, timers) ring a doorbell whenever they may have
// become ready; the one consumer waits on it and then polls its sources again. A ring that comes
// while nobody waits is remembered, so a ring between "poll found nothing" and "wait" is never
// lost; spurious wake-ups are therefore possible and every waiter re-checks its condition.
//
// `ring` is safe from any thread, including plain threads that are not part of the runtime.
class Doorbell {
 public:
  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Wakes the waiter (on its own executor), or leaves the bell rung for the next wait.
  void ring() {
    std::optional<detail::Parked<>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiter_) {
        waiter = std::move(waiter_);
        waiter_.reset();
      } else {
        rung_ = true;
      }
    }
    if (waiter) std::move(*waiter).complete();
  }

  // Completes once the bell has been rung since the last wait ended. One waiter at a time: a
  // second waiter replaces the first, which is woken (and re-checks its condition).
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          std::optional<detail::Parked<>> wake_now;
          std::optional<detail::Parked<>> replaced;
          {
            std::lock_guard lock(mutex_);
            if (rung_) {
              rung_ = false;
              wake_now.emplace(std::move(handler));
            } else {
              replaced = std::move(waiter_);
              waiter_.emplace(std::move(handler));
            }
          }
          if (wake_now) std::move(*wake_now).complete();
          if (replaced) std::move(*replaced).complete();
        },
        token);
  }

  boost::asio::awaitable<void> wait() { return async_wait(boost::asio::use_awaitable); }

  // True while a ring is pending (nobody has waited for it yet).
  bool is_rung() const {
    std::lock_guard lock(mutex_);
    return rung_;
  }

 private:
  mutable std::mutex mutex_;
  bool rung_ = false;
  std::optional<detail::Parked<>> waiter_;
};

using DoorbellPtr = std::shared_ptr<Doorbell>;

inline DoorbellPtr make_doorbell() { return std::make_shared<Doorbell>(); }

}  // namespace tarnwick::runtime
