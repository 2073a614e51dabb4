#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "momo/momo_store.h"
#include "momo_source/action.h"
#include "momo_source/command.h"
#include "momo_source/error.h"
#include "momo_source/instance/effect.h"
#include "momo_source/instance/state.h"
#include "momo_source/job_id.h"
#include "momo_source/metrics.h"
#include "momo_source/operation.h"
#include "publisher_queue/packed_element.h"
#include "runtime/blocking_pool.h"
#include "runtime/bounded_queue.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace tarnwick::momo_source {

using CommandSender = runtime::Sender<MomoSourceCommand>;
using CommandReceiver = runtime::Receiver<MomoSourceCommand>;

// The inbound queue of the momo source; the capacity is `momo.channel_size`.
inline std::pair<CommandSender, CommandReceiver> command_queue(std::size_t capacity) {
  return runtime::bounded_queue<MomoSourceCommand>(capacity);
}

// What the momo source runs on. Tests put in a manual clock, a private pool or fake plug-in
// calls; the process uses the defaults.
struct MomoSourceOptions {
  std::shared_ptr<PluginCalls> calls = module_calls();
  runtime::Clock* clock = &runtime::real_clock();
  runtime::BlockingPool* pool = &runtime::BlockingPool::global();
};

// Owns every sensor, meta-scan and check instance of the probe. One task serves the scheduler's
// commands and the completions of the plug-in calls it started itself; every event goes through
// the instance's state machine and the resulting effect is carried out here. Plug-in calls run
// on the blocking pool under the time limit; a call that exceeds it is abandoned (its thread
// keeps running) and its instance becomes a zombie that is never called again.
//
// Movable; `run` takes it by value and hands it back when the inbound queue has closed, and
// `shutdown` then drains it.
class MomoSource {
 public:
  using ModuleAndEffect = std::pair<std::shared_ptr<momo::MonitoringModule>, instance::Effect>;

  MomoSource(momo::Modules modules, momo::KeyMap key_map,
             std::vector<momo::RequirementTable> requirements, std::chrono::seconds timeout,
             MomoSourceOptions options = {});
  // From the parts of the module store the momo source keeps.
  static MomoSource from_store(const momo::MomoStore& store, std::chrono::seconds timeout,
                               MomoSourceOptions options = {});

  MomoSource(MomoSource&&) noexcept;
  MomoSource& operator=(MomoSource&&) noexcept;
  ~MomoSource();

  // A new receiver of the metrics channel; it has seen the current value. The channel closes
  // when the momo source is destroyed.
  runtime::WatchReceiver<MomoSourceMetrics> metrics() const;

  // The sender of the job-data queue for the error results; set once, before `run`.
  void set_error_sender(tarnwick::publisher_queue::JobDataSender sender);

  // The momo source's task: serves commands and completions until the inbound queue is closed
  // and drained and the remaining calls are served, then hands the momo source back.
  static boost::asio::awaitable<MomoSource> run(MomoSource self, CommandReceiver inbound);

  // Logs the remaining instances, destroys every one that is not a zombie and serves the calls
  // still running until only zombies remain or no call is left.
  boost::asio::awaitable<void> shutdown();

  // The steps of the loop, public so tests can drive them one at a time.
  void handle(Action action);
  std::expected<ModuleAndEffect, MomoSourceError> on_event(JobId job, instance::Event event);
  void process_effect(JobId job, instance::Effect effect,
                      std::shared_ptr<momo::MonitoringModule> module);
  void destroy_all();
  // Waits for the next completed call (or a time-out) and handles it; false when no call is
  // running.
  boost::asio::awaitable<bool> serve_next_completion();
  // Publishes the counters; receivers are woken only when one changed.
  void publish_metrics(std::size_t channel_load);

  // Introspection for tests and the shutdown log.
  const instance::Instance* find(JobId job) const;
  std::size_t instance_count() const;
  std::size_t running_count() const;
  std::size_t zombie_count() const;
  // The instance table in debug form: "{JobId { … }: Instance { … }, …}".
  std::string instances_debug() const;

 private:
  boost::asio::awaitable<void> serve_remaining(const std::function<std::size_t()>& queue_length);

  // Whether the outcome of a call is handled by the live loop or while draining.
  enum class Serving { Live, Remaining };
  // Collects outcomes and waits until one is ready; false when no call is left to wait for.
  boost::asio::awaitable<bool> await_completion();
  // Takes the first ready outcome, logs it and hands its completion to its instance.
  void serve_ready(Serving serving);
  // Applies the event and carries out its effect; a refused event is logged with the message.
  void apply(JobId job, instance::Event event, std::string_view failure_message);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::momo_source
