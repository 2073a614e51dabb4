#include "momo_source/momo_source.h"

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>

#include "momo_source/call_runner.h"
#include "momo_source/error_result.h"
#include "momo_source/instance/creation.h"
#include "momo_source/instance/state_machine.h"
#include "momo_source/requirements.h"
#include "momo_source/running_call.h"
#include "momo_source/targets.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/log.h"

namespace tarnwick::momo_source {

using instance::Effect;
using instance::Event;
using instance::EventKind;
using instance::FailureKind;
using instance::Instance;
using instance::OperationCompleted;
using instance::State;

namespace {

// Adds the limit to `now` without overflow. The first comparison is made in seconds because
// converting a huge limit to the clock's finer ticks would itself overflow: with nanosecond ticks
// the range ends near 9.2e9 seconds, so a limit of 1e10 returns max. The second comparison guards
// the sum. wait_for_work() arms no alarm for a deadline of max.
runtime::SteadyTime saturating_deadline(runtime::SteadyTime now, std::chrono::seconds limit) {
  using Duration = runtime::SteadyTime::duration;
  const auto max = runtime::SteadyTime::max();
  // A limit too large to add lies so far ahead that it never passes.
  if (limit >= std::chrono::duration_cast<std::chrono::seconds>(Duration::max())) return max;
  const Duration step = std::chrono::duration_cast<Duration>(limit);
  if (now.time_since_epoch() > Duration::max() - step) return max;
  return now + step;
}

Effect instance_event(State& state, Event event) {
  return instance::on_event(state, std::move(event));
}

// How long the task looks for outcomes of running calls before it goes to sleep.
constexpr std::chrono::microseconds kSpin{50};
// Only while a call was started this recently.
constexpr std::chrono::milliseconds kSpinAfterStart{1};

// How many calls the loop's steps start before it hands them over even though it is still busy:
// enough to spread a wake-up over a burst, few enough that the first call of a burst is not held
// for long behind the steps that start the rest.
constexpr std::size_t kCallBatch = 16;

// How often the loop publishes its metrics at most. Readers (the endpoint, the hanging-threads
// watcher) need them promptly, not at every step: under load each change of the counters woke
// them, which cost more than the step itself.
constexpr std::chrono::milliseconds kMetricsPeriod{100};

std::uint64_t seed_from_device() {
  std::random_device device;
  // One draw fills the upper 32 bits and the other the lower 32.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ 0x9e3779b97f4a7c15ull;
}

}  // namespace

struct MomoSource::Impl {
  Impl(momo::Modules modules_in, momo::KeyMap key_map_in,
       std::vector<momo::RequirementTable> requirement_tables, std::chrono::seconds limit,
       MomoSourceOptions opts)
      : modules(std::move(modules_in)),
        key_map(std::move(key_map_in)),
        requirements(std::move(requirement_tables)),
        timeout(limit),
        options(std::move(opts)),
        metrics_channel(runtime::make_watch<MomoSourceMetrics>(MomoSourceMetrics{})),
        rng_state(seed_from_device()) {
    if (!options.calls) options.calls = module_calls();
    if (options.clock == nullptr) options.clock = &runtime::real_clock();
    if (options.pool == nullptr) options.pool = &runtime::BlockingPool::global();
  }

  momo::Modules modules;
  momo::KeyMap key_map;
  Requirements requirements;
  std::chrono::seconds timeout;
  MomoSourceOptions options;

  std::unordered_map<JobId, Instance, JobIdHash> instances;
  // Kept as a running count so that serve_remaining() can compare it with the table size without a
  // walk. It must change with each transition into or out of a zombie state and with each removal
  // of a zombie.
  std::size_t zombies = 0;

  // Calls without an outcome yet, by call number. Every call has the same time limit, so call
  // number order is deadline order and the first entry holds the earliest deadline.
  std::map<std::uint64_t, RunningCall> running;
  // Calls whose outcome (or time-out) is known and not yet handled, in completion order.
  std::deque<RunningCall> ready;
  std::uint64_t next_call = 0;
  runtime::SteadyTime last_start{};
  std::shared_ptr<CallInbox> inbox = std::make_shared<CallInbox>();
  std::vector<std::pair<std::uint64_t, CallOutcome>> scratch;
  CallRunner runner{*options.pool};
  // Calls started by the loop's last steps and not yet handed to the runner: they go together,
  // for one hand-off (and one wake-up at most) per batch instead of one per call.
  std::vector<CallRunner::Call> unsubmitted;

  std::pair<runtime::WatchSender<MomoSourceMetrics>, runtime::WatchReceiver<MomoSourceMetrics>>
      metrics_channel;
  std::optional<tarnwick::publisher_queue::JobDataSender> error_sender;

  std::unique_ptr<runtime::Alarm> alarm;
  runtime::SteadyTime alarm_at{};
  // The loop's metrics not yet published, and when it last published. On the real clock even
  // when calls are timed on another: it only spaces out the readers' wake-ups.
  std::optional<MomoSourceMetrics> unpublished;
  runtime::SteadyTime published_at{};
  std::unique_ptr<runtime::Alarm> metrics_alarm;
  std::uint64_t rng_state;

  // Publishes the counters now; only a change wakes the readers.
  void publish(const MomoSourceMetrics& next) {
    unpublished.reset();
    published_at = runtime::real_clock().steady_now();
    metrics_channel.first.send_if_modified([&](MomoSourceMetrics& current) {
      if (current == next) return false;
      current = next;
      return true;
    });
  }

  // After a step of the loop: publishes at once when the last publication is a period ago,
  // otherwise keeps the counters for publish_due_metrics.
  void note_metrics(std::size_t channel_load) {
    const MomoSourceMetrics next{zombies, instances.size(), open_requests(), channel_load};
    if (runtime::real_clock().steady_now() - published_at >= kMetricsPeriod) {
      publish(next);
    } else {
      unpublished = next;
    }
  }

  // Publishes kept counters whose period is over; before a wait, arms a wake-up for the end of
  // the period instead, so the last steps' counters go out even if nothing else happens.
  void publish_due_metrics(bool going_to_wait, const boost::asio::any_io_executor& executor) {
    if (!unpublished) return;
    const runtime::SteadyTime due = published_at + kMetricsPeriod;
    if (runtime::real_clock().steady_now() >= due) {
      const MomoSourceMetrics next = *unpublished;
      publish(next);
    } else if (going_to_wait) {
      metrics_alarm = runtime::real_clock().arm(executor, due, inbox->bell());
    }
  }

  bool next_random_bit() {
    // xorshift64: cheap, and only decides which ready branch the loop serves first.
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return (rng_state & 1) != 0;
  }

  // A call whose outcome is known but not yet handled still counts as open; it leaves the figure
  // when it is popped from `ready`.
  std::size_t open_requests() const { return running.size() + ready.size(); }

  // Changes the count only when the instance crosses the border: false to true adds one, true to
  // false subtracts one, and staying on either side does nothing. The caller must read
  // `was_zombie` before it applies the event, since the event changes the state in place.
  void note_transition(bool was_zombie, const State& now) {
    const bool is = instance::is_zombie(now);
    if (is && !was_zombie) ++zombies;
    if (!is && was_zombie) --zombies;
  }

  // Takes the reported outcomes and the passed deadlines into the ready list.
  void collect() {
    scratch.clear();
    // Reports are taken before deadlines are checked, so a call whose outcome is already in the
    // inbox counts as completed even if its deadline has just passed.
    inbox->take(scratch);
    for (auto& [call_id, outcome] : scratch) {
      auto found = running.find(call_id);
      // Not running any more: it timed out, and its late result is discarded unseen.
      if (found == running.end()) continue;
      found->second.outcome = std::move(outcome);
      ready.push_back(std::move(found->second));
      running.erase(found);
    }
    if (running.empty()) return;
    const runtime::SteadyTime now = options.clock->steady_now();
    // The walk can stop at the first deadline still ahead. With a limit of 60 s and calls started
    // at 0, 10 and 30 s, a look at 70 s times out the first two (deadlines 60 and 70) and leaves
    // the third (90).
    while (!running.empty() && running.begin()->second.deadline <= now) {
      auto first = running.begin();
      first->second.timed_out = true;
      ready.push_back(std::move(first->second));
      running.erase(first);
    }
  }

  // Waits until a call may have completed, a deadline has passed or `bell` was rung for another
  // reason (the inbound queue rings the same bell).
  boost::asio::awaitable<void> wait_for_work(const CommandReceiver* inbound = nullptr) {
    hand_over();
    if (!running.empty() && options.clock->steady_now() - last_start < kSpinAfterStart) {
      // Calls have just gone out: their outcomes usually come within microseconds, and a short
      // look saves the task a sleep and a wake-up for each batch. Calls that have been running
      // for a while (a hung one) are not worth it.
      const auto until = std::chrono::steady_clock::now() + kSpin;
      for (unsigned turn = 1;; ++turn) {
        if (inbox->has_items()) co_return;
        // The queue's readiness takes its lock, which the scheduler also needs: look less often.
        if (turn % 16 == 0) {
          if (inbound != nullptr && inbound->ready()) co_return;
          if (std::chrono::steady_clock::now() >= until) break;
        }
      }
    }
    if (!running.empty()) {
      const runtime::SteadyTime deadline = running.begin()->second.deadline;
      const runtime::SteadyTime now = options.clock->steady_now();
      const bool stale = !alarm || alarm_at <= now || alarm_at > deadline;
      if (deadline != runtime::SteadyTime::max() && stale) {
        auto executor = co_await boost::asio::this_coro::executor;
        alarm = options.clock->arm(executor, deadline, inbox->bell());
        alarm_at = deadline;
      }
    }
    co_await inbox->bell()->wait();
  }

  // The outcome of one call as its completion, with the log lines of the wait.
  OperationCompleted observe(const RunningCall& call) {
    qmk_logger::Span span =
        QMK_SPAN(qmk_logger::Level::Trace, kOperationTarget, "observe_momo_operation",
                 qmk_logger::display("job_id", call.job.display()));
    auto entered = span.enter();
    if (call.timed_out) {
      QMK_ERROR(kOperationTarget,
                "Operation exceeded " + std::to_string(timeout.count()) + " seconds",
                qmk_logger::display("job_id", call.job.display()),
                qmk_logger::display("operation_type", name(call.kind)));
      return OperationCompleted::Timeout;
    }
    const CallOutcome& outcome = *call.outcome;
    if (outcome.join_error) {
      QMK_ERROR(kOperationTarget, "Failed to launch or service momo operation",
                qmk_logger::display("sensor_id", call.job.debug()),
                qmk_logger::display("operation", name(call.kind)),
                qmk_logger::display("join_error", *outcome.join_error));
      return failure_completion(call.kind);
    }
    if (!outcome.result) {
      QMK_WARN(kOperationTarget, "momo operation failed",
               qmk_logger::error("error", outcome.result.error().display()),
               qmk_logger::display("operation", name(call.kind)));
      return failure_completion(call.kind);
    }
    QMK_TRACE(kOperationTarget, "succeeded", qmk_logger::display("operation", name(call.kind)));
    return success_completion(call.kind);
  }

  void start_call(JobId job, MomoOperation kind, std::shared_ptr<momo::MonitoringModule> module,
                  std::optional<momo::SensorSettings> settings) {
    const std::uint64_t call_id = next_call++;
    last_start = options.clock->steady_now();
    const runtime::SteadyTime deadline = saturating_deadline(last_start, timeout);
    running.emplace_hint(running.end(), call_id, RunningCall{job, kind, deadline, {}, false});
    // The work owns the module handle and the settings: the module may still read what they
    // hold after the waiter has given up on a time-out, so both are released on the worker.
    unsubmitted.emplace_back([report = CallReport(inbox, call_id), calls = options.calls,
                              module = std::move(module), kind, id = job.id,
                              settings = std::move(settings)]() mutable {
      report.report(run_call(*calls, module, kind, id, std::move(settings)));
    });
    if (unsubmitted.size() >= kCallBatch) hand_over();
  }

  // Starts the calls of the last steps. Before every wait, so no call waits while the loop does.
  void hand_over() { runner.submit_all(unsubmitted); }
};

MomoSource::MomoSource(momo::Modules modules, momo::KeyMap key_map,
                       std::vector<momo::RequirementTable> requirements,
                       std::chrono::seconds timeout, MomoSourceOptions options)
    : impl_(std::make_unique<Impl>(std::move(modules), std::move(key_map), std::move(requirements),
                                   timeout, std::move(options))) {}

// Passes copies of the store's tables, so the store itself stays unchanged and can be used again.
MomoSource MomoSource::from_store(const momo::MomoStore& store, std::chrono::seconds timeout,
                                  MomoSourceOptions options) {
  return MomoSource(store.modules, store.key_map, store.requirements, timeout, std::move(options));
}

// A move hands over just the pointer to Impl. References and pointers into Impl stay valid across
// it, while the moved-from object has no Impl left and may only be assigned to or destroyed.
MomoSource::MomoSource(MomoSource&&) noexcept = default;
MomoSource& MomoSource::operator=(MomoSource&&) noexcept = default;
MomoSource::~MomoSource() = default;

runtime::WatchReceiver<MomoSourceMetrics> MomoSource::metrics() const {
  return impl_->metrics_channel.first.subscribe();
}

void MomoSource::set_error_sender(tarnwick::publisher_queue::JobDataSender sender) {
  impl_->error_sender.emplace(std::move(sender));
}

// The pointer leads into the table. It survives insertions, because unordered_map does not move
// its elements, but it dangles once a Remove effect erases that instance.
const Instance* MomoSource::find(JobId job) const {
  auto found = impl_->instances.find(job);
  return found == impl_->instances.end() ? nullptr : &found->second;
}

std::size_t MomoSource::instance_count() const { return impl_->instances.size(); }
std::size_t MomoSource::running_count() const { return impl_->open_requests(); }
std::size_t MomoSource::zombie_count() const { return impl_->zombies; }

std::string MomoSource::instances_debug() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [job, inst] : impl_->instances) {
    if (!first) out += ", ";
    first = false;
    out += job.debug();
    out += ": ";
    out += inst.debug();
  }
  out += "}";
  return out;
}

void MomoSource::publish_metrics(std::size_t channel_load) {
  const MomoSourceMetrics next{impl_->zombies, impl_->instances.size(), impl_->open_requests(),
                               channel_load};
  impl_->publish(next);
}

std::expected<MomoSource::ModuleAndEffect, MomoSourceError> MomoSource::on_event(JobId job,
                                                                                 Event event) {
  Impl& s = *impl_;
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kMomoSourceTarget, "on_event",
                                   qmk_logger::display("job_id", job.display()));
  auto entered = span.enter();

  if (auto found = s.instances.find(job); found != s.instances.end()) {
    qmk_logger::Span apply_span =
        QMK_SPAN(qmk_logger::Level::Trace, kMomoSourceTarget, "apply_event_to_instance");
    auto apply_entered = apply_span.enter();
    Instance& inst = found->second;
    std::shared_ptr<momo::MonitoringModule> module;
    if (event.kind != EventKind::Create) {
      if (inst.module_id >= s.modules.size()) {
        return std::unexpected(MomoSourceError::momo_not_found());
      }
      QMK_TRACE(kMomoSourceTarget, "", qmk_logger::field("module_id", inst.module_id));
      module = s.modules[inst.module_id];
    } else {
      if (!event.settings) return std::unexpected(MomoSourceError::momo_not_found());
      auto looked_up = momo::lookup_module(s.key_map, s.modules, *event.settings);
      if (!looked_up) return std::unexpected(MomoSourceError::momo_not_found());
      if (looked_up->index != inst.module_id) {
        QMK_WARN(kMomoSourceTarget, "Module ID mismatch",
                 qmk_logger::field("module_id", inst.module_id));
        return std::unexpected(MomoSourceError::different_momo(event.settings->message().name()));
      }
      module = std::move(looked_up->module);
    }
    const bool was_zombie = instance::is_zombie(inst.state);
    Effect effect = instance_event(inst.state, std::move(event));
    s.note_transition(was_zombie, inst.state);
    return ModuleAndEffect{std::move(module), std::move(effect)};
  }

  // No instance yet: only the commands that create one are valid.
  qmk_logger::Span create_span =
      QMK_SPAN(qmk_logger::Level::Trace, kMomoSourceTarget, "create_instance",
               qmk_logger::display("job_id", job.display()));
  auto create_entered = create_span.enter();
  std::optional<momo::LookupResult> looked_up;
  std::optional<momo::CapabilitySet> missing;
  const instance::ModuleQueries queries{
      [&](const instance::Settings& settings) -> std::optional<std::uint64_t> {
        auto result = momo::lookup_module(s.key_map, s.modules, settings);
        if (!result) return std::nullopt;
        looked_up.emplace(std::move(*result));
        return looked_up->index;
      },
      [&](std::uint64_t index) {
        missing = s.requirements.missing(index, looked_up->sensor_name);
        return missing;
      }};
  auto created = instance::create_instance(event, queries);
  if (!created) {
    switch (created.error()) {
      case instance::CreationRefusal::NotCreating:
        return std::unexpected(MomoSourceError::no_creating_event(event.debug()));
      case instance::CreationRefusal::NoModule:
        return std::unexpected(MomoSourceError::momo_not_found());
      case instance::CreationRefusal::NoRequirements:
        return std::unexpected(MomoSourceError::no_requirements(
            looked_up->index, std::string(looked_up->sensor_name)));
    }
  }
  switch (created->note) {
    case instance::CreationNote::None:
      break;
    case instance::CreationNote::MissingCapabilities:
      QMK_ERROR(kMomoSourceTarget, "", qmk_logger::field("module_id", looked_up->index),
                qmk_logger::display("missing_capabilities", missing->debug()));
      break;
    case instance::CreationNote::Simulating:
      // The settings stay in the event for a simulated error, so the borrowed name still holds.
      QMK_INFO(kMomoSourceTarget, "Simulating error for " + std::string(looked_up->sensor_name));
      break;
    case instance::CreationNote::Creating:
      QMK_INFO(kMomoSourceTarget, "creating instance");
      break;
  }
  if (created->instance) s.instances.emplace(job, std::move(*created->instance));
  return ModuleAndEffect{std::move(looked_up->module), std::move(created->effect)};
}

void MomoSource::process_effect(JobId job, Effect effect,
                                std::shared_ptr<momo::MonitoringModule> module) {
  Impl& s = *impl_;
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kEffectTarget, "process_effect",
                                   qmk_logger::display("job_id", job.display()),
                                   qmk_logger::display("effect", instance::span_form(effect)));
  auto entered = span.enter();
  std::visit(
      [&](auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, instance::NoopEffect>) {
          QMK_TRACE(kEffectTarget, "No effect");
        } else if constexpr (std::is_same_v<E, instance::RejectEffect>) {
          QMK_TRACE(kEffectTarget, "Dropping message");
        } else if constexpr (std::is_same_v<E, instance::RemoveEffect>) {
          QMK_DEBUG(kEffectTarget, "Removing instance",
                    qmk_logger::display("job_id", job.display()));
          if (auto found = s.instances.find(job); found != s.instances.end()) {
            if (instance::is_zombie(found->second.state)) --s.zombies;
            s.instances.erase(found);
          }
        } else if constexpr (std::is_same_v<E, instance::InvalidOperationCompletedEffect>) {
          QMK_ERROR(kEffectTarget, "",
                    qmk_logger::display("invalid_operation_completed", e.record.debug()));
        } else if constexpr (std::is_same_v<E, instance::InvalidCommandEffect>) {
          QMK_ERROR(kEffectTarget, "", qmk_logger::display("invalid_command", e.record.debug()));
        } else if constexpr (std::is_same_v<E, instance::EmitErrorEffect>) {
          if (s.error_sender) {
            QMK_INFO(kEffectTarget, "emitting error " + e.kind.display());
            emit_error(e.kind, job.id, *s.error_sender);
          }
        } else if constexpr (std::is_same_v<E, instance::CreateSensorInstanceEffect>) {
          s.start_call(job, MomoOperation::Creation, std::move(module), std::move(e.settings));
        } else if constexpr (std::is_same_v<E, instance::DestroySensorInstanceEffect>) {
          s.start_call(job, MomoOperation::Destruction, std::move(module), std::nullopt);
        } else if constexpr (std::is_same_v<E, instance::ExecuteSensorScanEffect>) {
          s.start_call(job, MomoOperation::Scan, std::move(module), std::nullopt);
        } else if constexpr (std::is_same_v<E, instance::ExecuteMetaScanEffect>) {
          s.start_call(job, MomoOperation::MetaScan, std::move(module), std::move(e.settings));
        } else if constexpr (std::is_same_v<E, instance::ExecuteCheckEffect>) {
          s.start_call(job, MomoOperation::Check, std::move(module), std::move(e.settings));
        }
      },
      effect);
}

void MomoSource::destroy_all() {
  Impl& s = *impl_;
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kMomoSourceTarget, "on_destroy_all");
  auto entered = span.enter();
  struct Kept {
    JobId job;
    Effect effect;
    std::shared_ptr<momo::MonitoringModule> module;
  };
  std::vector<Kept> kept;
  kept.reserve(s.instances.size());
  for (auto& [job, inst] : s.instances) {
    if (instance::is_zombie(inst.state)) {
      QMK_WARN(kMomoSourceTarget, "skipping destruction for undead momo");
      continue;
    }
    Effect effect = instance_event(inst.state, Event::destroy());
    if (inst.module_id >= s.modules.size()) {
      QMK_ERROR(kMomoSourceTarget, "No momo at registered index",
                qmk_logger::field("instance.module_id", inst.module_id));
      continue;
    }
    kept.push_back(Kept{job, std::move(effect), s.modules[inst.module_id]});
  }
  // Effects are carried out after the walk: a Remove changes the table.
  for (Kept& k : kept) process_effect(k.job, std::move(k.effect), std::move(k.module));
}

void MomoSource::handle(Action action) {
  Impl& s = *impl_;
  QMK_TRACE(kMomoSourceTarget, "Received", qmk_logger::display("action", debug(action)));
  std::visit(
      [&](auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (std::is_same_v<A, InstanceAction>) {
          apply(a.job, std::move(a.event), "Failed to process event");
        } else if constexpr (std::is_same_v<A, DestroyAllAction>) {
          destroy_all();
        } else {
          s.requirements.grant(a.granted);
        }
      },
      action);
}

void MomoSource::apply(JobId job, Event event, std::string_view failure_message) {
  auto result = on_event(job, std::move(event));
  if (!result) {
    QMK_ERROR(kMomoSourceTarget, failure_message,
              qmk_logger::error("error", result.error().display()));
    return;
  }
  process_effect(job, std::move(result->second), std::move(result->first));
}

boost::asio::awaitable<bool> MomoSource::await_completion() {
  Impl& s = *impl_;
  for (;;) {
    s.collect();
    if (!s.ready.empty()) co_return true;
    if (s.running.empty()) co_return false;
    co_await s.wait_for_work();
  }
}

void MomoSource::serve_ready(Serving serving) {
  Impl& s = *impl_;
  RunningCall call = std::move(s.ready.front());
  s.ready.pop_front();
  const OperationCompleted completed = s.observe(call);
  if (serving == Serving::Live) {
    handle(InstanceAction{call.job, Event::completed(completed)});
    return;
  }
  QMK_TRACE(kMomoSourceTarget, "Servicing remaining momo event",
            qmk_logger::display("sensor_id", call.job.debug()),
            qmk_logger::display("event", instance::name(completed)));
  apply(call.job, Event::completed(completed), "Failed to process event during shutdown");
}

boost::asio::awaitable<bool> MomoSource::serve_next_completion() {
  if (!co_await await_completion()) co_return false;
  serve_ready(Serving::Live);
  co_return true;
}

boost::asio::awaitable<MomoSource> MomoSource::run(MomoSource self, CommandReceiver inbound) {
  Impl& s = *self.impl_;
  inbound.attach(s.inbox->bell());
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    s.collect();
    const bool command_ready = inbound.ready();
    const bool completion_ready = !s.ready.empty();
    const bool idle = !command_ready && !completion_ready;
    s.publish_due_metrics(idle, executor);
    if (idle) {
      co_await s.wait_for_work(&inbound);
      continue;
    }
    const bool take_command = command_ready && (!completion_ready || s.next_random_bit());
    if (take_command) {
      auto command = inbound.try_recv();
      if (!command) {
        if (command.error() == runtime::TryRecvError::Closed) break;
        continue;
      }
      self.handle(to_action(std::move(*command)));
    } else {
      self.serve_ready(Serving::Live);
    }
    s.note_metrics(inbound.size());
  }
  if (s.unpublished) {
    const MomoSourceMetrics last = *s.unpublished;
    s.publish(last);
  }
  // Named, not a temporary inside the co_await: g++ 12 gets such lifetimes wrong.
  const std::function<std::size_t()> queue_length = [&inbound] { return inbound.size(); };
  co_await self.serve_remaining(queue_length);
  QMK_INFO(kMomoSourceTarget, "Momo source shut down.",
           qmk_logger::display("instances_at_exit", self.instances_debug()));
  co_return std::move(self);
}

boost::asio::awaitable<void> MomoSource::shutdown() {
  QMK_INFO(kMomoSourceTarget, "Shutting down remaining momo operations: " + instances_debug());
  destroy_all();
  publish_metrics(0);
  const std::function<std::size_t()> no_queue = [] { return std::size_t{0}; };
  co_await serve_remaining(no_queue);
}

boost::asio::awaitable<void> MomoSource::serve_remaining(
    const std::function<std::size_t()>& queue_length) {
  Impl& s = *impl_;
  s.hand_over();
  // A wait changes no instance, so the condition holds until the next completion is served.
  while (!s.instances.empty() && s.zombies != s.instances.size()) {
    if (!co_await await_completion()) break;
    serve_ready(Serving::Remaining);
    publish_metrics(queue_length());
  }
}

}  // namespace tarnwick::momo_source
