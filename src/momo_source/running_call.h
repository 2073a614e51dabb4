#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "momo_source/job_id.h"
#include "momo_source/operation.h"
#include "runtime/clock.h"
#include "runtime/doorbell.h"

namespace tarnwick::momo_source {

// A plug-in call the momo source waits for.
struct RunningCall {
  JobId job;
  MomoOperation kind;
  runtime::SteadyTime deadline;
  std::optional<CallOutcome> outcome;  // set once the work returned
  bool timed_out = false;
};

// Where the pool's workers leave the outcomes of their calls for the momo source's task. Shared
// with every worker, so a call that outlives the momo source still has somewhere to report.
class CallInbox {
 public:
  // From a worker thread: never waits beyond a short lock, rings the task's bell when the inbox
  // was empty (the task takes everything at once, so one ring per batch is enough).
  void push(std::uint64_t call_id, CallOutcome outcome) {
    bool ring = false;
    {
      std::lock_guard lock(mutex_);
      ring = items_.empty();
      items_.emplace_back(call_id, std::move(outcome));
      has_items_.store(true, std::memory_order_release);
    }
    if (ring) bell_->ring();
  }

  // Moves every reported outcome into `out` (which should be empty).
  void take(std::vector<std::pair<std::uint64_t, CallOutcome>>& out) {
    std::lock_guard lock(mutex_);
    out.swap(items_);
    has_items_.store(false, std::memory_order_relaxed);
  }

  // A lock-free look, for the task's short spin before it sleeps.
  bool has_items() const { return has_items_.load(std::memory_order_acquire); }

  const runtime::DoorbellPtr& bell() const { return bell_; }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, CallOutcome>> items_;
  std::atomic<bool> has_items_{false};
  runtime::DoorbellPtr bell_ = runtime::make_doorbell();
};

// Owned by the work on the pool: reports the call's outcome once. Work that is destroyed
// without having run (the pool could not start a thread for it) reports that it was dropped.
class CallReport {
 public:
  CallReport(std::shared_ptr<CallInbox> inbox, std::uint64_t call_id)
      : inbox_(std::move(inbox)), call_id_(call_id) {}
  CallReport(CallReport&& other) noexcept
      : inbox_(std::move(other.inbox_)), call_id_(other.call_id_) {}
  CallReport& operator=(CallReport&&) = delete;
  CallReport(const CallReport&) = delete;
  CallReport& operator=(const CallReport&) = delete;
  ~CallReport() {
    if (inbox_) {
      inbox_->push(call_id_, CallOutcome{{}, std::string("Dropped(the work was destroyed unrun)")});
    }
  }

  void report(CallOutcome outcome) {
    if (!inbox_) return;
    inbox_->push(call_id_, std::move(outcome));
    inbox_.reset();
  }

 private:
  std::shared_ptr<CallInbox> inbox_;
  std::uint64_t call_id_;
};

}  // namespace tarnwick::momo_source
