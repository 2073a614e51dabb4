/*
 * Keeps a steady and a system time that move only when told to, and rings doorbells whose steady
 * deadline has been reached. Arming stores a bell in a map shared by the clock and its alarm
 * handles; advancing removes the due entries and rings them, while destroying a handle first
 * disarms it. One mutex guards the times and the map, and a condition variable announces changes
 * to the set of pending alarms.
 */
#include "runtime/manual_clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnwick::runtime {

namespace detail {

struct ManualClockState {
  mutable std::mutex mutex;
  mutable std::condition_variable alarms_changed;
  SteadyTime steady{std::chrono::hours(1)};
  SystemTime system;
  // Starts at 1, which leaves 0 for alarms that were already due when armed and never enter the
  // map.
  std::uint64_t next_id = 1;
  // Keyed by (deadline, arming order), so alarms ring in deadline order.
  std::map<std::pair<SteadyTime, std::uint64_t>, DoorbellPtr> alarms;
};

}  // namespace detail

namespace {

class ManualAlarm final : public Alarm {
 public:
  ManualAlarm(std::shared_ptr<detail::ManualClockState> state,
              std::pair<SteadyTime, std::uint64_t> key)
      : state_(std::move(state)), key_(key) {}
  // After the alarm has rung, or if it was due when armed, the key is not in the map and nothing
  // happens.
  ~ManualAlarm() override {
    DoorbellPtr removed;  // released outside the lock
    {
      std::lock_guard lock(state_->mutex);
      auto found = state_->alarms.find(key_);
      if (found == state_->alarms.end()) return;
      removed = std::move(found->second);
      state_->alarms.erase(found);
    }
    state_->alarms_changed.notify_all();
  }

 private:
  std::shared_ptr<detail::ManualClockState> state_;
  std::pair<SteadyTime, std::uint64_t> key_;
};

}  // namespace

ManualClock::ManualClock(SystemTime system_start)
    : state_(std::make_shared<detail::ManualClockState>()) {
  state_->system = system_start;
}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system;
}

std::unique_ptr<Alarm> ManualClock::arm(const boost::asio::any_io_executor& /*executor*/,
                                        SteadyTime deadline, DoorbellPtr bell) {
  std::pair<SteadyTime, std::uint64_t> key;
  {
    std::lock_guard lock(state_->mutex);
    if (deadline <= state_->steady) {
      bell->ring();
      return std::make_unique<ManualAlarm>(state_, std::make_pair(deadline, std::uint64_t{0}));
    }
    key = {deadline, state_->next_id++};
    state_->alarms.emplace(key, std::move(bell));
  }
  state_->alarms_changed.notify_all();
  return std::make_unique<ManualAlarm>(state_, key);
}

// Time moves in one jump before any bell rings: with alarms 10 ms and 20 ms ahead, a step of 30 ms
// rings both in that order, and both waiters then read the time 30 ms on.
void ManualClock::advance(std::chrono::nanoseconds step) {
  std::vector<DoorbellPtr> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->steady += step;
    state_->system += std::chrono::duration_cast<SystemTime::duration>(step);
    while (!state_->alarms.empty() && state_->alarms.begin()->first.first <= state_->steady) {
      due.push_back(std::move(state_->alarms.begin()->second));
      state_->alarms.erase(state_->alarms.begin());
    }
  }
  for (auto& bell : due) bell->ring();
  if (!due.empty()) state_->alarms_changed.notify_all();
}

// Rings nothing, since deadlines are compared with steady time only.
void ManualClock::set_system_time(SystemTime time) {
  std::lock_guard lock(state_->mutex);
  state_->system = time;
}

std::size_t ManualClock::pending_alarms() const {
  std::lock_guard lock(state_->mutex);
  return state_->alarms.size();
}

std::optional<SteadyTime> ManualClock::next_alarm() const {
  std::lock_guard lock(state_->mutex);
  if (state_->alarms.empty()) return std::nullopt;
  return state_->alarms.begin()->first.first;
}

// Counts alarms pending at once, not alarms ever armed; returns false if the timeout passes with
// fewer.
bool ManualClock::wait_for_alarms(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->alarms_changed.wait_for(lock, timeout,
                                         [&] { return state_->alarms.size() >= count; });
}

}  // namespace tarnwick::runtime
