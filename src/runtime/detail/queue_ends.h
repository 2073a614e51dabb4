#pragma once

// What the two ends of a queue do with the state they share, for every kind of queue: a State
// with `mutex`, `senders`, `bell`, `close_receiver()` and `discard_buffered()`. Nothing here is
// for use outside the queues.

#include <memory>
#include <mutex>
#include <utility>

#include "runtime/doorbell.h"

namespace tarnwick::runtime::detail {

// Rings the receiver's bell as it is now (the receiver may attach another at any time).
template <typename Mutex>
void ring_current(Mutex& mutex, const DoorbellPtr& bell) {
  DoorbellPtr current;
  {
    std::lock_guard lock(mutex);
    current = bell;
  }
  current->ring();
}

// A sender's hold on the state: every copy counts as a sender, and the last one to go rings
// the receiver, which then sees the queue closed.
template <typename State>
class SenderHold {
 public:
  explicit SenderHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SenderHold(const SenderHold& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderHold(SenderHold&& other) noexcept = default;
  SenderHold& operator=(const SenderHold& other) {
    if (this != &other) *this = SenderHold(other);
    return *this;
  }
  SenderHold& operator=(SenderHold&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderHold() { release(); }

  State& operator*() const { return *state_; }
  State* operator->() const { return state_.get(); }
  // The state itself, without counting as a sender.
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  void release() {
    if (!state_) return;
    DoorbellPtr bell;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) bell = state_->bell;
    }
    if (bell) bell->ring();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// The receiver's hold on the state: move-only, and when it goes, the queue closes and the
// buffered items go with it.
template <typename State>
class ReceiverHold {
 public:
  explicit ReceiverHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ReceiverHold(ReceiverHold&& other) noexcept = default;
  ReceiverHold& operator=(ReceiverHold&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReceiverHold(const ReceiverHold&) = delete;
  ReceiverHold& operator=(const ReceiverHold&) = delete;
  ~ReceiverHold() { drop(); }

  State& operator*() const { return *state_; }
  State* operator->() const { return state_.get(); }

 private:
  void drop() {
    if (!state_) return;
    state_->close_receiver();
    // Nothing can be queued any more.
    state_->discard_buffered();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::runtime::detail
