#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "momo_source/metrics.h"
#include "runtime/watch.h"

namespace tarnwick::momo_source {

// Zombie instances hold a worker thread each, possibly for ever; at this many the process ends.
inline constexpr std::uint64_t kHangingThreadsLimit = 20;

// The process exit status of the hanging-threads limit.
inline constexpr int kHangingThreadsExitStatus = 5;

// Waits until the momo source's zombie count reaches the limit (the current value is tested
// first, then every change). Then it logs "Escaping 🧟 invasion by shutting down universe"
// (TRACE) and "Hanging sensor threads limit reached; exiting probe process" (ERROR), flushes the
// log outputs for at most a short while and ends the process at once with status 5: no shutdown
// step runs, since the hung calls could block one. When the metrics channel closes first, it
// ends quietly.
//
// `before_exit`, when given, runs between the two log lines and the flush: the start-up gives
// the publishers a short bounded flush there, so that what the modules already reported is not
// lost with the process.
//
// `exit` ends the process; tests may pass their own.
boost::asio::awaitable<void> watch_hanging_threads(
    runtime::WatchReceiver<MomoSourceMetrics> metrics, std::function<void(int)> exit = nullptr,
    std::function<boost::asio::awaitable<void>()> before_exit = nullptr);

}  // namespace tarnwick::momo_source
