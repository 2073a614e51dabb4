#pragma once

#include <expected>
#include <string>

#include "runtime/cancellation_token.h"

// The termination signals (SIGINT, SIGTERM, SIGHUP) stop the probe through the shutdown token,
// never by themselves: the process ends once its tasks have reacted to the token.
namespace tarnwick::main {

// Installs the handler of the termination signals and starts the signal thread, which runs
// `on_termination_signal` with `token`. The handler only hands the signal over to that thread,
// so a signal reaching any thread of the process (a runtime worker, a plug-in thread) is served
// the same way. Once per process; the error text names what failed.
std::expected<void, std::string> install_termination_signal_handler(
    runtime::CancellationToken token);

// The signal thread's body: for every termination signal logs "Received termination signal,
// shutting down tarnwick v3.6.1" and cancels `token` (again: a no-op). Never returns.
[[noreturn]] void on_termination_signal(runtime::CancellationToken token);

}  // namespace tarnwick::main
