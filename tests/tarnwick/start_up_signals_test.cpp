// The termination-signal handler with real signals sent to this process.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "qmk_logger/capture.h"
#include "runtime/cancellation_token.h"
#include "tarnwick/signals.h"

namespace tarnwick {

namespace {

using qmk_logger::Level;
using qmk_logger::testing::Capture;

// The signal thread logs on its own time; a generous deadline, checked often.
template <typename Pred>
bool wait_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr const char* kReceived = "Received termination signal, shutting down tarnwick v3.6.1";

// One process can install the handler once; every termination signal goes through it.
TEST(TerminationSignals, EachSignalLogsAndCancelsTheToken) {
  Capture capture;
  runtime::CancellationToken token;
  tarnwick::TerminationTokens tokens{token, {}, {}};
  ASSERT_TRUE(tarnwick::install_termination_signal_handler(tokens).has_value());
  EXPECT_FALSE(token.is_cancelled());

  std::size_t sent = 0;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // From another thread as well as this one: the process survives either way.
    if (sent % 2 == 0) {
      ASSERT_EQ(kill(getpid(), signal_number), 0);
    } else {
      std::thread([signal_number] { raise(signal_number); }).join();
    }
    ++sent;
    ASSERT_TRUE(
        wait_until([&] { return capture.count(Level::Info, "tarnwick", kReceived) >= sent; }));
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(wait_until([&] { return tokens.requested.is_cancelled(); }));
    // Only a second signal asks for haste.
    if (sent == 1) {
      EXPECT_FALSE(tokens.repeated.is_cancelled());
    } else {
      EXPECT_TRUE(wait_until([&] { return tokens.repeated.is_cancelled(); }));
    }
  }
  EXPECT_EQ(capture.count(Level::Info, "tarnwick", kReceived), sent);

  const auto again = tarnwick::install_termination_signal_handler(token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "the signal handler is already installed");
}

}  // namespace

}  // namespace tarnwick
