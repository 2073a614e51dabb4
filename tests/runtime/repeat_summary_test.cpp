#include "runtime/repeat_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/manual_clock.h"

namespace tarnwick::runtime {

namespace {

using namespace std::chrono;

TEST(RepeatSummary, TheFirstIsLoggedTheRestSummarisedOnceAPeriodAndAtTheEnd) {
  runtime::ManualClock clock;
  runtime::RepeatSummary summary(seconds(1), clock);
  EXPECT_EQ(summary.end(), 0u);  // no run yet
  EXPECT_TRUE(summary.occur().first);
  for (int i = 0; i < 9; ++i) {
    const auto report = summary.occur();
    EXPECT_FALSE(report.first);
    EXPECT_EQ(report.summarised, 0u);
  }
  clock.advance(seconds(1));
  const auto due = summary.occur();
  EXPECT_FALSE(due.first);
  EXPECT_EQ(due.summarised, 10u);  // the nine before and this one
  EXPECT_EQ(summary.occur().summarised, 0u);
  EXPECT_EQ(summary.occur().summarised, 0u);
  EXPECT_EQ(summary.end(), 2u);
  EXPECT_EQ(summary.end(), 0u);
  // A new run starts with a line of its own.
  EXPECT_TRUE(summary.occur().first);
  EXPECT_EQ(summary.end(), 0u);
}

// From many threads at once every occurrence after the first is in exactly one summary.
TEST(RepeatSummary, CountsExactlyUnderConcurrency) {
  runtime::RepeatSummary summary(nanoseconds(1));
  constexpr int kThreads = 8;
  constexpr int kEach = 20'000;
  std::atomic<std::uint64_t> firsts{0};
  std::atomic<std::uint64_t> summarised{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const auto report = summary.occur();
        if (report.first) ++firsts;
        summarised += report.summarised;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  summarised += summary.end();
  EXPECT_EQ(firsts.load(), 1u);
  EXPECT_EQ(firsts.load() + summarised.load(), std::uint64_t{kThreads} * kEach);
}

}  // namespace

}  // namespace tarnwick::runtime
