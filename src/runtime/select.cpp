#include "runtime/select.h"

#include <algorithm>

namespace tarnwick::runtime {

Select::Select(Clock& clock) : clock_(&clock), random_(std::random_device{}()) {}

std::size_t Select::add_custom(ReadyFn ready, DeadlineFn deadline) {
  Branch branch;
  branch.ready = std::move(ready);
  branch.deadline = std::move(deadline);
  return push(std::move(branch));
}

std::size_t Select::push(Branch branch) {
  branches_.push_back(std::move(branch));
  return branches_.size() - 1;
}

void Select::enable(std::size_t branch, bool enabled) { branches_.at(branch).enabled = enabled; }

std::optional<std::size_t> Select::poll() {
  const std::size_t count = branches_.size();
  if (count == 0) return std::nullopt;
  // A fresh random order each turn, not just a random start: with a cyclic scan, the branch
  // after a quiet one would win that one's turns too and be served twice as often.
  order_.resize(count);
  for (std::size_t i = 0; i < count; ++i) order_[i] = i;
  for (std::size_t i = count - 1; i > 0; --i) {
    const std::size_t j = std::uniform_int_distribution<std::size_t>(0, i)(random_);
    std::swap(order_[i], order_[j]);
  }
  for (const std::size_t index : order_) {
    const Branch& branch = branches_[index];
    if (branch.enabled && branch.ready()) return index;
  }
  return std::nullopt;
}

std::optional<SteadyTime> Select::earliest_deadline() const {
  std::optional<SteadyTime> earliest;
  for (const Branch& branch : branches_) {
    if (!branch.enabled || !branch.deadline) continue;
    const std::optional<SteadyTime> at = branch.deadline();
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

boost::asio::awaitable<std::size_t> Select::next() {
  for (;;) {
    if (const auto ready = poll()) co_return *ready;
    const std::optional<SteadyTime> earliest = earliest_deadline();
    if (!earliest) {
      alarm_.reset();
      alarm_at_.reset();
    } else if (!alarm_ || alarm_at_ != earliest || *earliest <= clock_->steady_now()) {
      // Keeps the alarm across turns while the earliest deadline stays the same (a 1 s tick
      // does not re-arm a timer for every command served in between). A deadline that has
      // passed while its branch is not ready is armed again rather than trusted to ring.
      alarm_.reset();
      alarm_ = clock_->arm(co_await boost::asio::this_coro::executor, *earliest, bell_);
      alarm_at_ = earliest;
    }
    co_await bell_->wait();
  }
}

}  // namespace tarnwick::runtime
