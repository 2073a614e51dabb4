#include "scheduler/trigger_at.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qmk_logger/capture.h"
#include "qmk_logger/log.h"

namespace tarnwick::scheduler {
namespace {

using scheduler::Instant;
using scheduler::kDay;
using scheduler::TriggerAt;
using std::chrono::seconds;

struct OffsetCase {
  std::uint32_t target;
  std::uint32_t now;
  std::uint32_t offset;
};

TEST(TriggerAt, Offset) {
  const OffsetCase cases[] = {
      {3600, 18000, 72000}, {7200, 18000, 75600},
      {7200, 5400, 1800},   {3600, 7200, 82800},
      {3600, 3600, kDay},   {0, 0, kDay},
      {0, 86399, 1},        {86399, 0, 86399},
      {86399, 86399, kDay}, {1, 0, 1},
  };
  for (const OffsetCase& c : cases) {
    EXPECT_EQ(trigger_at_offset(c.target, c.now, kDay), c.offset) << c.target << " at " << c.now;
  }
}

TEST(TriggerAt, DeadlineSaturatesAtTheEndOfTime) {
  TriggerAt stream({100}, 0, kDay);
  // Ten seconds before the largest instant, an offset of 100 s would overflow. The deadline stops
  // at the maximum and can still be reached.
  const Instant late = Instant::max() - seconds{10};
  EXPECT_EQ(stream.poll(late, 0), TriggerAt::Poll::Pending);
  EXPECT_EQ(stream.deadline(), Instant::max());
  EXPECT_EQ(stream.poll(Instant::max(), 100), TriggerAt::Poll::Fired);
}

// Drives one stream on a simulated day: wall time of day and the monotonic instant advance
// together, and each firing is recorded by the UTC time of day at which it came.
class Day {
 public:
  explicit Day(std::uint32_t time_of_day) : start_(time_of_day) {}

  std::uint32_t time_of_day() const {
    // Wraps at midnight: starting at 18000, after 72000 s the sum is 90000, which is 3600 on the
    // next day.
    return static_cast<std::uint32_t>((start_ + (now_ - Instant{}) / seconds{1}) % kDay);
  }
  Instant now() const { return now_; }

  // Polls, then jumps to the armed deadline, until `count` firings were seen.
  std::vector<std::uint32_t> firings(TriggerAt& stream, int count) {
    std::vector<std::uint32_t> out;
    while (static_cast<int>(out.size()) < count) {
      auto result = stream.poll(now_, time_of_day());
      if (result == TriggerAt::Poll::Fired) {
        out.push_back(time_of_day());
        // Polls again at the same instant, because firing does not arm the next deadline.
        continue;
      }
      EXPECT_EQ(result, TriggerAt::Poll::Pending);
      if (result != TriggerAt::Poll::Pending) break;
      // A poll before the deadline stays pending and keeps the timer.
      EXPECT_EQ(stream.poll(now_, time_of_day()), TriggerAt::Poll::Pending);
      // Time moves only here, straight to the deadline, so days pass without waiting.
      now_ = *stream.deadline();
    }
    return out;
  }

 private:
  std::uint32_t start_;
  Instant now_{};
};

// Keeps just the stream's own messages, in order; one is logged each time a deadline is armed.
std::vector<std::string> offsets_logged(const qmk_logger::testing::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.target == "scheduler::trigger_at") out.push_back(event.message);
  }
  return out;
}

TEST(TriggerAt, AddedAtFiveSkipsTheFirstPassToday) {
  qmk_logger::testing::Capture capture;
  Day day(5 * 3600);
  TriggerAt stream({7200, 3600}, day.time_of_day(), kDay);
  EXPECT_EQ(stream.times(), (std::vector<std::uint32_t>{3600, 7200}));
  // At 18000 both times have passed, so today's pass is empty and the stream starts with the full
  // sorted list for tomorrow.
  EXPECT_EQ(stream.first_pass_remaining(), 0u);
  EXPECT_EQ(day.firings(stream, 4), (std::vector<std::uint32_t>{3600, 7200, 3600, 7200}));
  EXPECT_EQ(offsets_logged(capture),
            (std::vector<std::string>{"next offset in 72000s", "next offset in 3600s",
                                      "next offset in 82800s", "next offset in 3600s"}));
}

// At 5400 only 7200 is still ahead, so the first pass has one entry. After it the stream goes
// through the whole list, starting with 3600 on the next day.
TEST(TriggerAt, AddedAtHalfPastOneFiresAtTwoFirst) {
  qmk_logger::testing::Capture capture;
  Day day(3600 + 1800);
  TriggerAt stream({3600, 7200}, day.time_of_day(), kDay);
  EXPECT_EQ(stream.first_pass_remaining(), 1u);
  EXPECT_EQ(day.firings(stream, 3), (std::vector<std::uint32_t>{7200, 3600, 7200}));
  auto logged = offsets_logged(capture);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0], "next offset in 1800s");
  EXPECT_EQ(logged[1], "next offset in 82800s");
}

// A time equal to now still belongs to the first pass, but its offset is a full day, so it does
// not fire at once.
TEST(TriggerAt, TimeEqualToNowFiresADayLater) {
  Day day(3600);
  TriggerAt stream({3600}, day.time_of_day(), kDay);
  EXPECT_EQ(stream.first_pass_remaining(), 1u);
  EXPECT_EQ(stream.poll(day.now(), day.time_of_day()), TriggerAt::Poll::Pending);
  EXPECT_EQ(*stream.deadline(), day.now() + seconds{kDay});
  EXPECT_EQ(stream.first_pass_remaining(), 1u);
}

TEST(TriggerAt, DuplicatesAreBothKeptTheSecondADayLater) {
  Day day(0);
  TriggerAt stream({100, 100}, day.time_of_day(), kDay);
  EXPECT_EQ(stream.first_pass_remaining(), 2u);
  EXPECT_EQ(stream.poll(day.now(), day.time_of_day()), TriggerAt::Poll::Pending);
  const Instant first = *stream.deadline();
  EXPECT_EQ(first, day.now() + seconds{100});
  EXPECT_EQ(stream.poll(first, 100), TriggerAt::Poll::Fired);
  EXPECT_EQ(stream.first_pass_remaining(), 1u);
  // The second 100 is measured from time of day 100, where an equal target means a full day.
  EXPECT_EQ(stream.poll(first, 100), TriggerAt::Poll::Pending);
  EXPECT_EQ(*stream.deadline(), first + seconds{kDay});
}

TEST(TriggerAt, EmptyTimesEnd) {
  TriggerAt stream({}, 0, kDay);
  EXPECT_EQ(stream.poll(Instant{}, 0), TriggerAt::Poll::Ended);
  EXPECT_EQ(stream.first_pass_remaining(), 0u);
}

TEST(TriggerAt, DeadlineComesFromThePollAfterTheFiring) {
  // A firing served late: the next offset is measured from the time of the next poll.
  Day day(0);
  TriggerAt stream({10, 20}, 0, kDay);
  EXPECT_EQ(stream.poll(Instant{}, 0), TriggerAt::Poll::Pending);
  EXPECT_EQ(stream.poll(Instant{} + seconds{15}, 15), TriggerAt::Poll::Fired);
  // At 15 the next time is 5 s away, giving 20. Adding those 5 s to the missed deadline of 10
  // would give 15 and fire too early.
  EXPECT_EQ(stream.poll(Instant{} + seconds{15}, 15), TriggerAt::Poll::Pending);
  EXPECT_EQ(*stream.deadline(), Instant{} + seconds{20});
}

TEST(TriggerAtTable, RefusesTimesOutsideTheDay) {
  TriggerAtTable table;
  // The limit itself is outside the day, and one bad time refuses the whole list.
  EXPECT_FALSE(table.add(1, {3600, kDay}, 0));
  EXPECT_FALSE(table.add(1, {0xffffffffu}, 0));
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(table.add(1, {kDay - 1, 0}, 0));
  // A refused replacement leaves the old entry alone.
  EXPECT_FALSE(table.add(1, {kDay + 5}, 0));
  ASSERT_EQ(table.size(), 1u);
  auto removed = table.remove(1);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->times(), (std::vector<std::uint32_t>{0, kDay - 1}));
}

// Adding a known id replaces its times and takes the new time of day as the start, leaving other
// jobs alone.
TEST(TriggerAtTable, AddReplacesAndRestartsTheFirstPass) {
  TriggerAtTable table;
  ASSERT_TRUE(table.add(1, {100}, 0));
  ASSERT_TRUE(table.add(2, {200}, 0));
  ASSERT_TRUE(table.add(1, {300, 50}, 1000));
  ASSERT_EQ(table.size(), 2u);
  auto removed = table.remove(1);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->times(), (std::vector<std::uint32_t>{50, 300}));
  EXPECT_EQ(removed->start_of_day(), 1000u);
  EXPECT_EQ(table.remove(1), std::nullopt);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.contains(1));
  EXPECT_TRUE(table.contains(2));
}

TEST(TriggerAtTable, PollYieldsTheFiredJobAndPrunesEndedOnes) {
  // Tries each start position, so that dropping the two streams without times cannot skip a live
  // one.
  for (std::size_t start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    TriggerAtTable table;
    ASSERT_TRUE(table.add(1, {100}, 0));
    ASSERT_TRUE(table.add(2, {}, 0));
    ASSERT_TRUE(table.add(3, {50}, 0));
    ASSERT_TRUE(table.add(4, {}, 0));
    const Instant t0{};
    // Nothing has come yet: every live stream arms its timer.
    while (table.poll(t0, 0, start).has_value()) ADD_FAILURE() << "fired early";
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.next_deadline(), t0 + seconds{50});
    EXPECT_EQ(table.poll(t0 + seconds{49}, 49, start), std::nullopt);
    EXPECT_EQ(table.poll(t0 + seconds{50}, 50, start), 3);
    // This poll also arms job 3 for the next day, so the earliest deadline becomes job 1's at 100.
    EXPECT_EQ(table.poll(t0 + seconds{50}, 50, start), std::nullopt);
    EXPECT_EQ(table.next_deadline(), t0 + seconds{100});
    EXPECT_EQ(table.poll(t0 + seconds{100}, 100, start), 1);
  }
}

// A start position beyond the number of entries is accepted, even for an empty table. A job
// without times can be added, but the next poll removes it.
TEST(TriggerAtTable, EmptyTableIsNeverReady) {
  TriggerAtTable table;
  EXPECT_EQ(table.poll(Instant{}, 0, 7), std::nullopt);
  EXPECT_EQ(table.next_deadline(), std::nullopt);
  ASSERT_TRUE(table.add(1, {}, 0));
  EXPECT_EQ(table.poll(Instant{}, 0, 3), std::nullopt);
  EXPECT_TRUE(table.empty());
}

TEST(TriggerAtTable, StartRotatesWhichDueJobComesFirst) {
  TriggerAtTable table;
  ASSERT_TRUE(table.add(1, {10}, 0));
  ASSERT_TRUE(table.add(2, {10}, 0));
  // Arms both timers; without this poll nothing could be due at 10.
  EXPECT_EQ(table.poll(Instant{}, 0, 0), std::nullopt);
  const Instant due = Instant{} + seconds{10};
  EXPECT_EQ(table.poll(due, 10, 1), 2);
  // Starting at job 2 again, the poll finds it just fired and arms it for the next day, then wraps
  // round to job 1. A job that has fired thus cannot hold back another that is due.
  EXPECT_EQ(table.poll(due, 10, 1), 1);
  EXPECT_EQ(table.poll(due, 10, 1), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::scheduler
