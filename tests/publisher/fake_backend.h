#pragma once

// An in-test back end for the packed publisher's own logic; the real back ends are tested
// against a real server. Safe to drive from the test thread while the task runs elsewhere.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "publisher/backend.h"
#include "runtime/doorbell.h"

namespace tarnwick::publisher::testing {

struct FakeState {
  // Whether the back end starts attempts without waiting and sends the next batch at the
  // acknowledgement of the one before, as the stream back end does; otherwise it offers only
  // `publish`.
  std::atomic<bool> chaining{false};
  std::atomic<std::size_t> starts{0};  // attempts the task started itself
  // Runs right after an attempt made by `then` was sent, before the task hears of the success
  // of the one before it.
  std::function<void()> after_follower_sent;
  std::atomic<bool> connected{true};
  std::atomic<std::uint64_t> max_payload{1'000'000};
  std::atomic<std::size_t> header_len{0};
  std::atomic<std::size_t> max_payload_reads{0};
  std::atomic<std::size_t> is_connected_calls{0};

  struct Attempt {
    std::string subject;
    std::vector<std::uint8_t> payload;
    std::string message_id;
  };

  // Results of the next publish attempts, in order; an attempt beyond them succeeds.
  void fail_next(::tarnwick::publisher::PublishError error) {
    std::lock_guard lock(mutex);
    scripted.push_back(std::move(error));
  }

  // The next publish attempt does not end until `release_held` gives it `result`.
  void hold_next() {
    std::lock_guard lock(mutex);
    hold = true;
  }
  void release_held(std::expected<void, ::tarnwick::publisher::PublishError> result) {
    std::lock_guard lock(mutex);
    held_result = std::move(result);
    released = true;
  }
  bool held_finished() const { return held_done.load(); }

  std::vector<Attempt> attempts() const {
    std::lock_guard lock(mutex);
    return attempts_;
  }

  // Waits until `count` publish attempts were made; false after a generous deadline.
  bool wait_for_attempts(std::size_t count,
                         std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return attempts_.size() >= count; });
  }

  std::expected<void, ::tarnwick::publisher::PublishError> record(
      std::string subject, std::string message_id, std::vector<std::uint8_t> payload) {
    std::lock_guard lock(mutex);
    attempts_.push_back(Attempt{std::move(subject), std::move(payload), std::move(message_id)});
    changed.notify_all();
    if (scripted.empty()) return {};
    ::tarnwick::publisher::PublishError error = std::move(scripted.front());
    scripted.pop_front();
    return std::unexpected(std::move(error));
  }

  // Takes the hold for the attempt being made, if one was asked for.
  bool take_hold() {
    std::lock_guard lock(mutex);
    return std::exchange(hold, false);
  }
  // Each release ends one held attempt.
  std::optional<std::expected<void, ::tarnwick::publisher::PublishError>> take_release() {
    std::lock_guard lock(mutex);
    if (!released) return std::nullopt;
    released = false;
    return held_result;
  }

  mutable std::mutex mutex;
  bool hold = false;
  bool released = false;
  std::expected<void, ::tarnwick::publisher::PublishError> held_result;
  std::atomic<bool> held_done{false};
  mutable std::condition_variable changed;
  std::deque<::tarnwick::publisher::PublishError> scripted;
  std::vector<Attempt> attempts_;
};

// An attempt of a chaining back end: recorded when it is sent, its outcome scripted or held
// like `publish`'s. One made by `then` is sent only when the attempt before it succeeds.
class FakePending final : public ::tarnwick::publisher::PendingPublication {
 public:
  using Outcome = std::expected<void, ::tarnwick::publisher::PublishError>;

  struct Shared {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    runtime::DoorbellPtr bell;
    std::function<void()> on_success;
    bool dropped = false;
    std::thread holder;  // waits for a held attempt's release

    ~Shared() {
      if (holder.joinable()) holder.detach();
    }
  };

  // Sends at once.
  FakePending(std::shared_ptr<FakeState> state, std::string subject, std::string message_id,
              std::vector<std::uint8_t> payload)
      : state_(std::move(state)), shared_(std::make_shared<Shared>()) {
    send(state_, shared_, std::move(subject), std::move(message_id), std::move(payload));
  }

  // Sent by the success of `before`.
  FakePending(FakePending& before, std::string subject, std::string message_id,
              std::span<const std::uint8_t> payload)
      : state_(before.state_), shared_(std::make_shared<Shared>()) {
    std::function<void()> go = [state = state_, weak = std::weak_ptr<Shared>(shared_),
                                subject = std::move(subject), message_id = std::move(message_id),
                                bytes = std::vector<std::uint8_t>(payload.begin(), payload.end())] {
      const std::shared_ptr<Shared> next = weak.lock();
      if (!next) return;
      {
        std::lock_guard lock(next->mutex);
        if (next->dropped) return;
      }
      send(state, next, subject, message_id, bytes);
      if (state->after_follower_sent) state->after_follower_sent();
    };
    bool succeeded = false;
    {
      std::lock_guard lock(before.shared_->mutex);
      if (!before.shared_->outcome) {
        before.shared_->on_success = std::move(go);
      } else {
        succeeded = before.shared_->outcome->has_value();
      }
    }
    if (succeeded) go();
  }

  ~FakePending() override {
    std::thread holder;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->dropped = true;
      shared_->on_success = nullptr;
      holder = std::move(shared_->holder);
    }
    // A held attempt's waiter ends once the test releases it.
    if (holder.joinable()) holder.detach();
  }

  bool ready() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->outcome.has_value();
  }
  void attach(runtime::DoorbellPtr bell) override {
    bool done = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->bell = bell;
      done = shared_->outcome.has_value();
    }
    if (done) bell->ring();
  }
  Outcome take() override {
    std::lock_guard lock(shared_->mutex);
    Outcome outcome = std::move(*shared_->outcome);
    return outcome;
  }
  std::unique_ptr<::tarnwick::publisher::PendingPublication> then(
      boost::asio::any_io_executor, const std::string& subject, const std::string& message_id,
      std::span<const std::uint8_t> payload) override {
    return std::make_unique<FakePending>(*this, subject, message_id, payload);
  }

 private:
  static void complete(const std::shared_ptr<Shared>& shared, Outcome outcome) {
    std::function<void()> next;
    runtime::DoorbellPtr bell;
    {
      std::lock_guard lock(shared->mutex);
      if (outcome) next = std::move(shared->on_success);
      shared->on_success = nullptr;
      shared->outcome = std::move(outcome);
      bell = shared->bell;
    }
    if (next) next();
    if (bell) bell->ring();
  }

  static void send(const std::shared_ptr<FakeState>& state, const std::shared_ptr<Shared>& shared,
                   std::string subject, std::string message_id, std::vector<std::uint8_t> payload) {
    const bool held = state->take_hold();
    Outcome result = state->record(std::move(subject), std::move(message_id), std::move(payload));
    if (!held) {
      complete(shared, std::move(result));
      return;
    }
    std::thread holder([state, weak = std::weak_ptr<Shared>(shared)] {
      for (;;) {
        if (auto late = state->take_release()) {
          state->held_done = true;
          if (const auto alive = weak.lock()) complete(alive, std::move(*late));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::lock_guard lock(shared->mutex);
    shared->holder = std::move(holder);
  }

  std::shared_ptr<FakeState> state_;
  std::shared_ptr<Shared> shared_;
};

class FakeBackend final : public ::tarnwick::publisher::PublishBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  std::uint64_t maximum_payload() const override {
    ++state_->max_payload_reads;
    return state_->max_payload.load();
  }
  boost::asio::awaitable<bool> is_connected() override {
    ++state_->is_connected_calls;
    co_return state_->connected.load();
  }
  std::size_t header_len(std::string_view, bool) override { return state_->header_len.load(); }
  std::unique_ptr<::tarnwick::publisher::PendingPublication> start(
      boost::asio::any_io_executor, const std::string& subject, const std::string& message_id,
      std::vector<std::uint8_t>&& payload) override {
    if (!state_->chaining) return nullptr;
    ++state_->starts;
    return std::make_unique<FakePending>(state_, subject, message_id, std::move(payload));
  }
  boost::asio::awaitable<std::expected<void, ::tarnwick::publisher::PublishError>> publish(
      std::string subject, std::string message_id, std::vector<std::uint8_t> payload) override {
    const bool held = state_->take_hold();
    auto result = state_->record(std::move(subject), std::move(message_id), std::move(payload));
    if (!held) co_return result;
    // Stands for an acknowledgement that does not come: polled on real time, as the task's
    // own clock stands still in the tests.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      if (auto late = state_->take_release()) {
        state_->held_done = true;
        co_return *late;
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<FakeState> state_;
};

}  // namespace tarnwick::publisher::testing
