/*
 * Checks the capture that records log events while it is alive. Each test creates it first, logs
 * through the macros, and then reads the events back, counts them or waits for one. That order
 * matters, because an event logged before a capture exists is not in it.
 */
#include "qmk_logger/capture.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "qmk_logger/log.h"

namespace tarnwick::qmk_logger {
namespace {

TEST(Capture, RecordsEventsFromAllThreads) {
  testing::Capture capture;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        QMK_DEBUG("capture::threads", "Event", field("thread", t), field("i", i));
      }
    });
  }
  // All threads must have finished before the events are read, or the count could fall short of
  // 1600.
  for (auto& thread : threads) thread.join();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::uint32_t> thread_numbers;
  for (const auto& event : events) {
    // Each pair of thread and i is logged once, so 1600 distinct pairs among 1600 events rule out
    // lost, doubled and mixed-up ones.
    seen.emplace(*event.field("thread"), *event.field("i"));
    thread_numbers.insert(event.thread_number);
  }
  EXPECT_EQ(seen.size(), events.size());
  EXPECT_EQ(thread_numbers.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(thread_numbers.count(1), 0u);
  EXPECT_EQ(capture.count(Level::Debug, "capture::threads", "Event"), events.size());
}

TEST(Capture, WaitsForAnEventOfAnotherThread) {
  testing::Capture capture;
  std::thread later([] { QMK_WARN("capture::wait", "Arrived", field("n", 5)); });
  // The event may come before or after the wait begins, and the wait must succeed in both cases.
  EXPECT_TRUE(capture.wait_for(Level::Warn, "capture::wait", "Arrived"));
  later.join();
  EXPECT_FALSE(
      capture.wait_for(Level::Warn, "capture::wait", "Never", std::chrono::milliseconds(1)));
  // The event was recorded long before this call, so the wait must also look at what is already
  // there.
  EXPECT_TRUE(
      capture.wait_for([](const testing::CapturedEvent& e) { return e.field("n") == "5"; }));
}

TEST(Capture, SeveralCapturesEachSeeWhatHappensWhileTheyLive) {
  testing::Capture outer;
  QMK_INFO("capture::nested", "First");
  {
    testing::Capture inner;
    QMK_INFO("capture::nested", "Second");
    EXPECT_FALSE(inner.contains(Level::Info, "capture::nested", "First"));
    EXPECT_TRUE(inner.contains(Level::Info, "capture::nested", "Second"));
  }
  QMK_INFO("capture::nested", "Third");
  // The outer capture also gets "Second", so an inner one does not take events away from it.
  EXPECT_EQ(outer.events().size(), 3u);
  outer.clear();
  EXPECT_TRUE(outer.events().empty());
  EXPECT_FALSE(outer.contains(Level::Warn, "capture::nested", "Third"));
}

TEST(Capture, ErrorFieldsWithTheirSources) {
  testing::Capture capture;
  QMK_ERROR("capture::error", "Failed",
            error("error", "Could not connect", {"refused", "no route"}), field("text", "a\"b"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "Could not connect");
  EXPECT_EQ(events[0].field("error.sources"), "[refused, no route]");
  // Text fields are kept quoted and escaped, unlike the error's message and sources: a"b is stored
  // as "a\"b".
  EXPECT_EQ(events[0].field("text"), "\"a\\\"b\"");
  EXPECT_EQ(events[0].text,
            "ERROR capture::error: Failed error=Could not connect error.sources=[refused, no "
            "route] text=\"a\\\"b\"");
}

}  // namespace
}  // namespace tarnwick::qmk_logger
