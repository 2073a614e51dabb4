#include "momo_source/hanging_threads_watcher.h"

#include <chrono>
#include <cstdlib>

#include "momo_source/targets.h"
#include "qmk_logger/init.h"
#include "qmk_logger/log.h"

namespace tarnwick::momo_source {

namespace {

// Long enough for the outputs to write what they hold, short enough that a stuck output cannot
// keep a process alive that is meant to end.
constexpr std::chrono::milliseconds kFlushTimeout{2000};

}  // namespace

boost::asio::awaitable<void> watch_hanging_threads(
    runtime::WatchReceiver<MomoSourceMetrics> metrics, std::function<void(int)> exit,
    std::function<boost::asio::awaitable<void>()> before_exit) {
  auto reached = co_await metrics.wait_for(
      [](const MomoSourceMetrics& m) { return m.zombie_count >= kHangingThreadsLimit; });
  if (!reached) co_return;  // the momo source is gone
  QMK_TRACE(kTarnwickTarget, "Escaping 🧟 invasion by shutting down universe");
  QMK_ERROR(kTarnwickTarget, "Hanging sensor threads limit reached; exiting probe process");
  if (before_exit) co_await before_exit();
  qmk_logger::flush(kFlushTimeout);
  if (exit) {
    exit(kHangingThreadsExitStatus);
    co_return;
  }
  std::_Exit(kHangingThreadsExitStatus);
}

}  // namespace tarnwick::momo_source
