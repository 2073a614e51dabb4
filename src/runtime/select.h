#pragma once

// Serving several sources from one task loop, fairly, without losing items.
//
// A `Select` knows a set of branches (queues, watches, tokens, task handles, timers, or custom
// ones). `co_await select.next()` polls the enabled branches once each, in a random order drawn
// afresh every turn, and returns the index of the first that is ready, so every ready branch
// has the same chance; if none is, it waits on its doorbell
// (which every source rings when it may have become ready) or the earliest deadline of its
// branches, whichever comes first, and polls again. The select itself takes nothing out of a
// source: the task then takes the item with the non-waiting call (`try_recv`, `consume`, ...),
// so no receive ever races another and loses its item.
//
// The scheduler's loop:
//
//   runtime::Select select(clock);
//   runtime::Interval tick(clock, std::chrono::seconds(1));
//   runtime::Deadline trigger(clock);
//   const auto stop_branch = select.add(stop_token);
//   const auto tick_branch = select.add(tick);
//   const auto trigger_branch = select.add(trigger);
//   const auto inbound_branch = select.add(inbound);
//   for (;;) {
//     trigger.set(next_trigger());              // nullopt: the branch stays quiet this turn
//     const std::size_t branch = co_await select.next();
//     if (branch == stop_branch) break;
//     if (branch == tick_branch) { tick.consume(); co_await on_tick(); continue; }
//     if (branch == trigger_branch) { trigger.consume(); co_await send_trigger_scan(); continue; }
//     auto command = inbound.try_recv();        // inbound_branch: an item, or closed and drained
//     if (!command) break;
//     co_await on_command(std::move(*command));
//   }
//
// The momo source's loop serves its two branches (commands, completions of its plug-in calls)
// without a select, on purpose. Its completions arrive in the inbox its pool workers fill, and
// become ready only by being moved out of it, which a `ready()` must not do; one bell serves the
// inbox, the inbound queue and its alarms; it times its calls on the injected clock but spaces
// its metrics on the real one, where a select has one clock; and right after starting calls it
// spins briefly on the inbox instead of sleeping on a bell. One random bit per turn gives it the
// same fair choice between its two branches.
//
// A source is any object with `bool ready()` and `attach(DoorbellPtr)` (whose result, if any,
// the select keeps for its lifetime: a token's callback registration, for example), and
// optionally `std::optional<SteadyTime> deadline()`. The select keeps references: sources must
// outlive it. One select serves one task; `next()` must not be awaited twice at the same time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/doorbell.h"

namespace tarnwick::runtime {

template <typename S>
concept SelectSource = requires(S& source, DoorbellPtr bell) {
  { source.ready() } -> std::convertible_to<bool>;
  source.attach(bell);
};

class Select {
 public:
  using ReadyFn = std::function<bool()>;
  using DeadlineFn = std::function<std::optional<SteadyTime>()>;

  explicit Select(Clock& clock = real_clock());
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a source as a new branch, attaches the select's doorbell to it, and returns the
  // branch's index (0, 1, 2, ... in the order of adding).
  template <SelectSource S>
  std::size_t add(S& source) {
    Branch branch;
    branch.ready = [&source] { return static_cast<bool>(source.ready()); };
    if constexpr (requires { source.deadline(); }) {
      branch.deadline = [&source] { return source.deadline(); };
    }
    using Attached = decltype(source.attach(bell_));
    if constexpr (std::is_void_v<Attached>) {
      source.attach(bell_);
    } else {
      branch.keep = std::make_shared<Attached>(source.attach(bell_));
    }
    return push(std::move(branch));
  }

  // Adds a branch from functions. Whatever can make it ready must ring `bell()`, unless it is
  // purely time-based (then give `deadline`).
  std::size_t add_custom(ReadyFn ready, DeadlineFn deadline = {});

  // A disabled branch is neither polled nor timed (e.g. an empty timetable). Enabled by default.
  void enable(std::size_t branch, bool enabled);

  // The doorbell the sources ring; attach further sources (e.g. new task handles) to it.
  const DoorbellPtr& bell() const { return bell_; }

  // The index of a ready branch, chosen fairly: each turn polls in a new random order.
  boost::asio::awaitable<std::size_t> next();

  // One poll without waiting: a ready branch, or nullopt.
  std::optional<std::size_t> poll();

 private:
  struct Branch {
    ReadyFn ready;
    DeadlineFn deadline;
    std::shared_ptr<void> keep;
    bool enabled = true;
  };

  std::size_t push(Branch branch);
  std::optional<SteadyTime> earliest_deadline() const;

  Clock* clock_;
  DoorbellPtr bell_ = make_doorbell();
  std::vector<Branch> branches_;
  std::vector<std::size_t> order_;
  std::minstd_rand random_;
  std::unique_ptr<Alarm> alarm_;
  std::optional<SteadyTime> alarm_at_;
};

}  // namespace tarnwick::runtime
