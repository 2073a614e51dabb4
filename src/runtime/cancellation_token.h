#pragma once

// One shared stop flag with callbacks. Copies share the flag; `cancel()` sets it once for all of
// them (later calls do nothing) and runs every registered callback.
//
//   runtime::CancellationToken shutdown;
//   auto registration = shutdown.on_cancel([&] { nats.close(); });
//   co_await shutdown.cancelled();        // or: select.add(shutdown)
//
// Callbacks run on the thread that calls `cancel()`, one after the other, outside any lock of
// the token, or at once on the registering thread when the token is already cancelled.
// Destroying a registration removes its callback; if that callback is running on another thread
// at that moment, the destructor waits for it to return, so the callback may safely use what
// the registration's owner owns.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/doorbell.h"

namespace tarnwick::runtime {

namespace detail {
struct TokenState;
}

// Keeps a callback registered; destroying it unregisters (see above). Move-only.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(CallbackRegistration&& other) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&& other) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration();

  // Unregisters now (same as destroying).
  void reset();

 private:
  friend class CancellationToken;
  CallbackRegistration(std::shared_ptr<detail::TokenState> state, std::uint64_t id);

  std::shared_ptr<detail::TokenState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh token that is not cancelled.
  CancellationToken();

  // Sets the flag and runs the callbacks; idempotent and safe from any thread.
  void cancel() const;

  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled (at once if it already is).
  [[nodiscard]] CallbackRegistration on_cancel(std::move_only_function<void()> callback) const;

  // Completes when the token is cancelled (at once if it already is).
  boost::asio::awaitable<void> cancelled() const;

  // Select source: ready once cancelled; the registration returned by `attach` rings the bell.
  bool ready() const { return is_cancelled(); }
  [[nodiscard]] CallbackRegistration attach(DoorbellPtr bell) const;

 private:
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace tarnwick::runtime
