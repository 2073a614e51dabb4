#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <random>
#include <string>
#include <vector>

#include "momo_source/command.h"
#include "runtime/bounded_queue.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "scheduler/command.h"
#include "scheduler/error.h"
#include "scheduler/metrics.h"
#include "scheduler/periodic.h"
#include "scheduler/tolvan.h"
#include "scheduler/trigger_at.h"

namespace tarnwick::scheduler {

using CommandSender = runtime::Sender<SchedulerCommand>;
using CommandReceiver = runtime::Receiver<SchedulerCommand>;
using MomoSender = runtime::Sender<momo_source::MomoSourceCommand>;

// The scan scheduler: forwards every job action to the momo source, keeps the periodic and the
// time-of-day jobs, and once a second sends a Scan for every periodic job that is due.
class Scheduler {
 public:
  // Empty tables, the tick counter at `action_counter`, both metrics at 0. Time comes from
  // `clock` (tests pass a manual one); it must outlive the scheduler.
  explicit Scheduler(std::uint64_t action_counter, runtime::Clock& clock = runtime::real_clock());

  Scheduler(Scheduler&&) noexcept = default;
  Scheduler& operator=(Scheduler&&) noexcept = default;

  // A new receiver of the metrics channel, for the monitoring endpoint.
  runtime::WatchReceiver<SchedulerMetrics> metrics() const { return metrics_tx_.subscribe(); }

  // The task: serves the stop token, the one-second tick, the time-of-day jobs and the inbound
  // commands until `stop` is cancelled or `inbound` is closed and drained. Releases `inbound` and
  // `momo_tx` (closing the momo source's queue) before handing the scheduler back.
  static boost::asio::awaitable<Scheduler> run(Scheduler self, CommandReceiver inbound,
                                               MomoSender momo_tx, runtime::CancellationToken stop);

  // Forwards one command to the momo source, waiting for room, and only then records it. From a
  // coroutine, pass a named command: `co_await self.on_command(std::move(command), momo_tx)`;
  // g++ 12 destroys an aggregate such as `command::Create{...}` built inside the co_await twice
  // (see "momo_source/command.h").
  boost::asio::awaitable<std::expected<void, Error>> on_command(SchedulerCommand command,
                                                                MomoSender& momo_tx);

  // One tick with `channel_load` commands waiting inbound: re-phases after adds, publishes the
  // metrics, sends a Scan for each due job. A closed momo source queue cancels `stop` and ends
  // the tick's sends.
  boost::asio::awaitable<void> on_tick(std::uint64_t channel_load, MomoSender& momo_tx,
                                       const runtime::CancellationToken& stop);

  const Tolvan& algorithm() const { return algorithm_; }
  const Periodic& periodic() const { return periodic_; }
  const TriggerAtTable& trigger_at() const { return trigger_at_; }
  // Set by an add to the periodic table until the next tick re-phases.
  bool dirty() const { return dirty_; }

  // "Scheduler { algorithm: Tolvan { ... }, periodic: Periodic({...}), trigger_at: <timetable>,
  // metrics_tx: ... }"
  std::string debug() const;

 private:
  // What a command changes in the tables once it has been forwarded.
  struct Record {
    enum class Kind { Nothing, AddPeriodic, AddTimesOfDay, Destroy, DestroyAll };
    Kind kind = Kind::Nothing;
    std::int32_t job_id = 0;
    std::string host;
    std::chrono::seconds interval{0};
    std::vector<std::uint32_t> times;
  };

  // Validates before anything is sent: an error here means nothing is forwarded.
  static std::expected<Record, Error> plan(SchedulerCommand& command);
  void apply(Record record);
  boost::asio::awaitable<void> fire_trigger(std::int32_t job_id, MomoSender& momo_tx);

  Tolvan algorithm_;
  Periodic periodic_;
  TriggerAtTable trigger_at_;
  runtime::WatchSender<SchedulerMetrics> metrics_tx_;
  runtime::Clock* clock_;
  bool dirty_ = false;
  std::vector<std::int32_t> due_;
  std::minstd_rand random_;
};

}  // namespace tarnwick::scheduler
