#include "tarnwick/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include "qmk_logger/log.h"

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe from the handler to the signal thread. A write is the only thing a handler may
// safely do; the thread does the logging and the cancelling.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> installed{false};

extern "C" void hand_over(int signal_number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  // Non-blocking: with the pipe full, signals are already waiting to be served.
  [[maybe_unused]] const ssize_t written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> install_termination_signal_handler(TerminationTokens tokens) {
  if (installed.exchange(true)) return std::unexpected("the signal handler is already installed");
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
  const int flags = fcntl(signal_pipe[1], F_GETFL);
  if (flags < 0 || fcntl(signal_pipe[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(os_error("fcntl"));
  }
  try {
    std::thread(on_termination_signal, std::move(tokens)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread: ") + e.what());
  }
  struct sigaction action {};
  action.sa_handler = hand_over;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : kSignals) {
    if (sigaction(signal_number, &action, nullptr) != 0) {
      return std::unexpected(os_error("sigaction"));
    }
  }
  return {};
}

void on_termination_signal(TerminationTokens tokens) {
  bool first = true;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(signal_pipe[0], &byte, 1);
    if (got == 1) {
      QMK_INFO(kTarget, "Received termination signal, shutting down tarnwick v3.6.1");
      tokens.requested.cancel();
      tokens.shutdown.cancel();
      if (!first) tokens.repeated.cancel();
      first = false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // The pipe never closes; should reading fail for good, the thread just stays.
    for (;;) pause();
  }
}

}  // namespace tarnwick
