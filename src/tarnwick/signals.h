#pragma once

#include <expected>
#include <string>
#include <utility>

#include "runtime/cancellation_token.h"

// The termination signals (SIGINT, SIGTERM, SIGHUP) stop the probe through the shutdown token,
// never by themselves: the process ends once its tasks have reacted to the token.
namespace tarnwick {

// What the termination signals cancel. `shutdown` is the process-wide token, which tasks may
// also cancel themselves when they fail; `requested` only the signals cancel, so the run phase
// can tell a stop that was asked for from one that was not; `repeated` is cancelled from the
// second signal on, to cut the last steps of the stop short.
struct TerminationTokens {
  runtime::CancellationToken shutdown;
  runtime::CancellationToken requested;
  runtime::CancellationToken repeated;
};

// Installs the handler of the termination signals and starts the signal thread, which runs
// `on_termination_signal` with `tokens`. The handler only hands the signal over to that thread,
// so a signal reaching any thread of the process (a runtime worker, a plug-in thread) is served
// the same way. Once per process; the error text names what failed.
std::expected<void, std::string> install_termination_signal_handler(TerminationTokens tokens);

// With `token` as the shutdown token and tokens of their own for the rest.
inline std::expected<void, std::string> install_termination_signal_handler(
    runtime::CancellationToken token) {
  return install_termination_signal_handler(TerminationTokens{std::move(token), {}, {}});
}

// The signal thread's body: for every termination signal logs "Received termination signal,
// shutting down tarnwick v3.6.1" and cancels `shutdown` and `requested` (again: a no-op); from
// the second signal on also `repeated`. Never returns.
[[noreturn]] void on_termination_signal(TerminationTokens tokens);

}  // namespace tarnwick
