#include "scheduler/trigger_at.h"

#include <algorithm>

#include <fmt/format.h>

#include "qmk_logger/log.h"
#include "runtime/timers.h"
#include "scheduler/targets.h"

namespace tarnwick::scheduler {

std::uint32_t trigger_at_offset(std::uint32_t target, std::uint32_t now, std::uint32_t period) {
  if (target == now) {
    return period;
  }
  // 64-bit so that no period or time of day can overflow; the result lies in 1..period-1.
  const std::int64_t p = period;
  const std::int64_t d =
      (static_cast<std::int64_t>(target) + p - static_cast<std::int64_t>(now)) % p;
  return static_cast<std::uint32_t>(d < 0 ? d + p : d);
}

TriggerAt::TriggerAt(std::vector<std::uint32_t> times, std::uint32_t start_of_day,
                     std::uint32_t period)
    : times_(std::move(times)), start_of_day_(start_of_day), period_(period) {
  std::sort(times_.begin(), times_.end());
  position_ = static_cast<std::size_t>(
      std::lower_bound(times_.begin(), times_.end(), start_of_day_) - times_.begin());
  // All times lie before the start, so the first pass is already over and the stream begins with
  // the earliest time of the next cycle. An empty list also ends up here.
  if (position_ == times_.size()) {
    first_pass_ = false;
    position_ = 0;
  }
}

std::size_t TriggerAt::first_pass_remaining() const {
  // The target of an armed timer is already behind the position but has not come yet.
  const std::size_t armed = (armed_ && armed_in_first_pass_) ? 1 : 0;
  if (!first_pass_) {
    return armed;
  }
  return times_.size() - position_ + armed;
}

TriggerAt::Poll TriggerAt::poll(Instant now, std::uint32_t time_of_day) {
  if (times_.empty()) {
    return Poll::Ended;
  }
  if (!armed_) {
    const std::uint32_t target = times_[position_];
    armed_in_first_pass_ = first_pass_;
    if (++position_ == times_.size()) {
      position_ = 0;
      first_pass_ = false;
    }
    const std::uint32_t seconds = trigger_at_offset(target, time_of_day, period_);
    QMK_TRACE(kTriggerAtTarget, fmt::format("next offset in {}s", seconds));
    armed_ = runtime::saturating_add(now, std::chrono::seconds{seconds});
  }
  if (now < *armed_) {
    return Poll::Pending;
  }
  armed_.reset();
  return Poll::Fired;
}

}  // namespace tarnwick::scheduler

namespace tarnwick::scheduler {

bool TriggerAtTable::add(std::int32_t id, std::vector<std::uint32_t> times,
                         std::uint32_t time_of_day) {
  if (std::any_of(times.begin(), times.end(), [this](std::uint32_t t) { return t >= period_; })) {
    return false;
  }
  (void)remove(id);
  entries_.push_back(Entry{id, TriggerAt(std::move(times), time_of_day, period_)});
  return true;
}

void TriggerAtTable::swap_remove(std::size_t position) {
  // Keeps the last entry from being move-assigned to itself.
  if (position + 1 != entries_.size()) {
    entries_[position] = std::move(entries_.back());
  }
  entries_.pop_back();
}

std::optional<TriggerAt> TriggerAtTable::remove(std::int32_t id) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) {
      TriggerAt removed = std::move(entries_[i].stream);
      swap_remove(i);
      return removed;
    }
  }
  return std::nullopt;
}

bool TriggerAtTable::contains(std::int32_t id) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [id](const Entry& entry) { return entry.id == id; });
}

std::optional<std::int32_t> TriggerAtTable::poll(Instant now, std::uint32_t time_of_day,
                                                 std::size_t start) {
  const std::size_t count = entries_.size();
  if (count == 0) {
    return std::nullopt;
  }
  std::optional<std::int32_t> fired;
  // Ended streams are removed once the round is over, so that the swaps cannot reorder the
  // entries still to be visited in this round.
  std::vector<std::size_t> ended;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (start + k) % count;
    switch (entries_[i].stream.poll(now, time_of_day)) {
      case TriggerAt::Poll::Pending:
        continue;
      case TriggerAt::Poll::Ended:
        ended.push_back(i);
        continue;
      case TriggerAt::Poll::Fired:
        fired = entries_[i].id;
        break;
    }
    break;
  }
  std::sort(ended.begin(), ended.end(), std::greater<>());
  for (std::size_t i : ended) {
    swap_remove(i);
  }
  return fired;
}

std::optional<Instant> TriggerAtTable::next_deadline() const {
  std::optional<Instant> earliest;
  for (const Entry& entry : entries_) {
    if (auto deadline = entry.stream.deadline(); deadline && (!earliest || *deadline < *earliest)) {
      earliest = deadline;
    }
  }
  return earliest;
}

}  // namespace tarnwick::scheduler
