/*
 * Ends the publishers in two stages over one state shared by the drain and its members. Each
 * joined member raises a live count and lowers it once; the one that brings it to zero cancels a
 * token that wakes the waiting run. The first stage cancels the request token and waits, the
 * second cancels the abandon token and waits a short while more.
 */
#include "publisher/drain.h"

#include <atomic>
#include <utility>

#include "runtime/select.h"
#include "runtime/timers.h"

namespace tarnwick::publisher {

namespace {

// A publisher that was told to give up ends at its next step; this only bounds a step that
// does not come back (a task that is itself stuck).
constexpr std::chrono::seconds kGiveUpBound{1};

}  // namespace

struct Drain::Member::State {
  runtime::CancellationToken requested;
  runtime::CancellationToken abandoned;
  // Cancelled when the last member has left.
  runtime::CancellationToken all_ended;
  std::atomic<std::size_t> live{0};
  std::atomic<bool> flush_only{false};
};

Drain::Member::Member(std::shared_ptr<State> state) : state_(std::move(state)) {
  state_->live.fetch_add(1, std::memory_order_acq_rel);
}

Drain::Member& Drain::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    // The old drain is left first, or its count would never drop for this member; the moved-from
    // member holds no state, so its own leave does nothing.
    leave();
    state_ = std::move(other.state_);
  }
  return *this;
}

Drain::Member::~Member() { leave(); }

void Drain::Member::leave() {
  if (!state_) return;
  // fetch_sub returns the count before the subtraction, so 1 marks the last member.
  if (state_->live.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->all_ended.cancel();
  state_.reset();
}

Drain::Drain() : state_(std::make_shared<Member::State>()) {}

Drain::Member Drain::join() const { return Member(state_); }

const runtime::CancellationToken& Drain::requested() const { return state_->requested; }

const runtime::CancellationToken& Drain::abandoned() const { return state_->abandoned; }

std::size_t Drain::live() const { return state_->live.load(std::memory_order_acquire); }

bool Drain::flush_only() const { return state_->flush_only.load(std::memory_order_acquire); }

boost::asio::awaitable<void> Drain::run(runtime::Clock& clock,
                                        std::chrono::steady_clock::duration bound,
                                        runtime::CancellationToken hurry, Kind kind) const {
  // Stored before the request is cancelled, so a publisher woken by the request already reads the
  // right kind.
  if (kind == Kind::Flush) state_->flush_only.store(true, std::memory_order_release);
  state_->requested.cancel();
  {
    runtime::Select select(clock);
    runtime::Deadline limit(clock);
    limit.set_after(bound);
    runtime::CancellationToken all_ended = state_->all_ended;
    select.add(all_ended);
    select.add(limit);
    select.add(hurry);
    // Where nobody has joined, nothing would cancel all_ended and the wait would last the whole
    // bound.
    if (live() != 0) co_await select.next();
  }
  state_->abandoned.cancel();
  if (live() == 0) co_return;
  runtime::Select select(clock);
  runtime::Deadline limit(clock);
  limit.set_after(kGiveUpBound);
  runtime::CancellationToken all_ended = state_->all_ended;
  // hurry is left out here: once cancelled, it would end this wait at once.
  select.add(all_ended);
  select.add(limit);
  co_await select.next();
}

}  // namespace tarnwick::publisher
