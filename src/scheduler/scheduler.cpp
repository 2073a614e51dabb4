#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "qmk_logger/log.h"
#include "runtime/select.h"
#include "runtime/timers.h"
#include "scheduler/targets.h"
#include "scheduler/wall_time.h"

namespace tarnwick::scheduler {

namespace {

constexpr std::chrono::seconds kTickPeriod{1};

// Whole seconds as a duration; a count beyond the duration's range is held at its largest value.
std::chrono::seconds interval_of(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::seconds{static_cast<std::int64_t>(std::min(seconds, kMax))};
}

// Sends without a coroutine frame when there is room, and waits for room otherwise. False when
// the momo source's queue is closed; the unsent command is dropped. Callers pass a named command
// (see "momo_source/command.h").
boost::asio::awaitable<bool> forward(MomoSender& momo_tx, momo_source::MomoSourceCommand command) {
  auto sent = momo_tx.try_send(std::move(command));
  if (sent) {
    co_return true;
  }
  if (sent.error().is_closed()) {
    co_return false;
  }
  auto waited = co_await momo_tx.send(std::move(sent.error().item));
  co_return waited.has_value();
}

// Whether `command` gives job `id` new times of day, which restarts its stream.
bool restarts_times_of_day(const SchedulerCommand& command, std::int32_t id) {
  const auto* create = std::get_if<CreateCommand>(&command);
  return create != nullptr && create->job_id == id &&
         std::holds_alternative<AtTrigger>(create->trigger);
}

}  // namespace

Scheduler::Scheduler(std::uint64_t action_counter, runtime::Clock& clock)
    : algorithm_{action_counter},
      trigger_at_(kDay),
      metrics_tx_(runtime::make_watch<SchedulerMetrics>(SchedulerMetrics{}).first),
      clock_(&clock),
      random_(std::random_device{}()) {}

std::expected<Scheduler::Record, Error> Scheduler::plan(SchedulerCommand& command) {
  Record record;
  if (auto* create = std::get_if<CreateCommand>(&command)) {
    record.job_id = create->job_id;
    if (auto* interval = std::get_if<IntervalTrigger>(&create->trigger)) {
      const std::optional<std::string_view> host = create->settings.host();
      if (!host) {
        return std::unexpected(Error::no_host());
      }
      if (interval->seconds == 0) {
        return std::unexpected(Error::zero_interval());
      }
      record.kind = Record::Kind::AddPeriodic;
      record.host = std::string(*host);
      record.interval = interval_of(interval->seconds);
    } else {
      auto& at = std::get<AtTrigger>(create->trigger);
      for (std::uint32_t time : at.times) {
        if (time >= kDay) {
          return std::unexpected(Error::time_of_day_out_of_range(time));
        }
      }
      record.kind = Record::Kind::AddTimesOfDay;
      record.times = std::move(at.times);
    }
  } else if (auto* destroy = std::get_if<DestroyCommand>(&command)) {
    record.kind = Record::Kind::Destroy;
    record.job_id = destroy->job_id;
  } else if (std::holds_alternative<DestroyAllCommand>(command)) {
    record.kind = Record::Kind::DestroyAll;
  }
  return record;
}

void Scheduler::apply(Record record) {
  switch (record.kind) {
    case Record::Kind::Nothing:
      return;
    case Record::Kind::AddPeriodic:
      // Refused only for an interval of 0, which the plan has already turned away.
      if (periodic_.add(record.host, Job{record.job_id, record.interval, 0})) {
        dirty_ = true;
      }
      return;
    case Record::Kind::AddTimesOfDay:
      (void)trigger_at_.add(record.job_id, std::move(record.times),
                            utc_time_of_day(clock_->system_now()));
      return;
    case Record::Kind::Destroy:
      if (periodic_.remove(record.job_id)) {
        return;
      }
      if (trigger_at_.remove(record.job_id)) {
        return;
      }
      QMK_WARN(kSchedulerTarget, "Job not registered in scheduler",
               qmk_logger::field("job_id", record.job_id));
      return;
    case Record::Kind::DestroyAll:
      periodic_.clear();
      trigger_at_.clear();
      return;
  }
}

boost::asio::awaitable<std::expected<void, Error>> Scheduler::on_command(SchedulerCommand command,
                                                                         MomoSender& momo_tx) {
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kSchedulerTarget, "on_command");
  std::expected<Record, Error> planned = qmk_logger::in_span(span, [&] { return plan(command); });
  if (!planned) {
    co_return std::unexpected(planned.error());
  }
  momo_source::MomoSourceCommand forwarded = to_momo_source_command(std::move(command));
  if (!co_await forward(momo_tx, std::move(forwarded))) {
    co_return std::unexpected(Error::momo_source_shut_down());
  }
  qmk_logger::in_span(span, [&] { apply(std::move(*planned)); });
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<void> Scheduler::on_tick(std::uint64_t channel_load, MomoSender& momo_tx,
                                                const runtime::CancellationToken& stop) {
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kSchedulerTarget, "on_tick");
  qmk_logger::in_span(span, [&] {
    if (dirty_) {
      dirty_ = false;
      algorithm_.assign_offsets(periodic_);
    }
    due_.clear();
    algorithm_.tick_into(periodic_, due_);
    const std::uint64_t found = due_.size();
    metrics_tx_.send_if_modified([&](SchedulerMetrics& current) {
      const SchedulerMetrics next{current.sensor_scan_count + found, channel_load};
      if (next == current) {
        return false;
      }
      current = next;
      return true;
    });
  });
  // The Scans go out under the tick's span, each in its own on_command span; a failure is the
  // tick's to report. Spans are entered only between suspension points.
  std::size_t next = 0;
  while (next < due_.size()) {
    std::optional<momo_source::MomoSourceCommand> waiting;
    bool closed = false;
    qmk_logger::in_span(span, [&] {
      for (; next < due_.size(); ++next) {
        qmk_logger::Span scan_span =
            QMK_SPAN(qmk_logger::Level::Trace, kSchedulerTarget, "on_command");
        // A Scan records nothing, so it is forwarded directly; only a full queue needs to wait.
        auto sent = qmk_logger::in_span(
            scan_span, [&] { return momo_tx.try_send(momo_source::ScanCommand{due_[next]}); });
        if (sent) {
          continue;
        }
        if (sent.error().is_full()) {
          waiting.emplace(std::move(sent.error().item));
        } else {
          closed = true;
        }
        return;
      }
    });
    if (waiting) {
      closed = !(co_await momo_tx.send(std::move(*waiting))).has_value();
      ++next;
    }
    if (closed) {
      qmk_logger::in_span(
          span, [] { QMK_ERROR(kSchedulerTarget, Error::momo_source_shut_down().display()); });
      stop.cancel();
      co_return;
    }
  }
}

boost::asio::awaitable<void> Scheduler::fire_trigger(std::int32_t job_id, MomoSender& momo_tx) {
  QMK_TRACE(kSchedulerTarget,
            fmt::format("Trigger for {} at {}", job_id, local_clock_text(clock_->system_now())));
  // Named: an aggregate built inside a co_await is what g++ 12 destroys twice.
  momo_source::MomoSourceCommand scan = momo_source::ScanCommand{job_id};
  if (!co_await forward(momo_tx, std::move(scan))) {
    QMK_WARN(kSchedulerTarget, "Failed to forward trigger-at scan");
  }
}

boost::asio::awaitable<Scheduler> Scheduler::run(Scheduler self, CommandReceiver inbound,
                                                 MomoSender momo_tx,
                                                 runtime::CancellationToken stop) {
  runtime::Clock& clock = *self.clock_;
  {
    runtime::Select select(clock);
    runtime::Interval tick(clock, kTickPeriod);
    runtime::Deadline trigger(clock);
    const std::size_t stop_branch = select.add(stop);
    const std::size_t tick_branch = select.add(tick);
    const std::size_t trigger_branch = select.add(trigger);
    const std::size_t inbound_branch = select.add(inbound);

    // A job whose time has come, taken from the timetable but not served yet.
    std::optional<std::int32_t> fired;
    auto poll_timetable = [&] {
      if (!fired && !self.trigger_at_.empty()) {
        fired = self.trigger_at_.poll(clock.steady_now(), utc_time_of_day(clock.system_now()),
                                      self.random_());
      }
    };

    for (;;) {
      poll_timetable();
      // An empty timetable only disables its branch: the loop goes on with the others.
      select.enable(trigger_branch, fired.has_value() || !self.trigger_at_.empty());
      trigger.set(fired ? std::optional(clock.steady_now()) : self.trigger_at_.next_deadline());

      const std::size_t branch = co_await select.next();
      if (branch == stop_branch) {
        QMK_INFO(kSchedulerTarget, "Scheduler stop requested");
        break;
      }
      if (branch == tick_branch) {
        tick.consume();
        const std::uint64_t channel_load = inbound.size();
        co_await self.on_tick(channel_load, momo_tx, stop);
        continue;
      }
      if (branch == trigger_branch) {
        trigger.consume();
        poll_timetable();
        if (fired) {
          const std::int32_t job_id = *fired;
          fired.reset();
          co_await self.fire_trigger(job_id, momo_tx);
        }
        continue;
      }
      if (branch != inbound_branch) {
        continue;
      }
      auto command = inbound.try_recv();
      if (!command) {
        if (command.error() == runtime::TryRecvError::Closed) {
          break;
        }
        continue;
      }
      const bool restarts_fired = fired && restarts_times_of_day(*command, *fired);
      auto handled = co_await self.on_command(std::move(*command), momo_tx);
      // A firing taken from the timetable but not served yet belongs to a stream that a Destroy
      // or DestroyAll has just removed, or that a new Create has replaced: it is not scanned.
      if (fired && (!self.trigger_at_.contains(*fired) || (restarts_fired && handled))) {
        fired.reset();
      }
      if (!handled) {
        QMK_ERROR(kSchedulerTarget, handled.error().display());
        if (handled.error().kind == ErrorKind::MomoSourceShutDown) {
          stop.cancel();
        }
      }
    }
  }
  // Releasing the sender closes the momo source's queue, which shuts the momo source down.
  { CommandReceiver released = std::move(inbound); }
  { MomoSender released = std::move(momo_tx); }
  co_return std::move(self);
}

std::string Scheduler::debug() const {
  return fmt::format(
      "Scheduler {{ algorithm: {}, periodic: {}, trigger_at: <timetable>, metrics_tx: "
      "WatchSender({}) }}",
      scheduler::debug(algorithm_), scheduler::debug(periodic_),
      metrics_debug(metrics_tx_.current()));
}

}  // namespace tarnwick::scheduler
