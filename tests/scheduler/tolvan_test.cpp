#include "scheduler/tolvan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::scheduler {
namespace {

using std::chrono::seconds;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Add {
  std::string host;
  std::int32_t id;
  std::int64_t interval;
};

// Adds in the given order, which fixes the host and job positions that the phases depend on. All
// phases start at 0 and mean nothing until assign_offsets has run.
Periodic table_of(const std::vector<Add>& adds) {
  Periodic periodic;
  for (const Add& add : adds) {
    EXPECT_TRUE(periodic.add(add.host, Job{add.id, seconds{add.interval}, 0}));
  }
  return periodic;
}

// Keyed by job id alone, so a case must not use the same id on two hosts.
std::map<std::int32_t, std::uint64_t> phases_of(const Periodic& periodic) {
  std::map<std::int32_t, std::uint64_t> out;
  for (std::size_t h = 0; h < periodic.host_count(); ++h) {
    for (const Job& job : periodic.host(h).jobs) out[job.id] = job.action_index;
  }
  return out;
}

struct PhaseCase {
  std::string_view name;
  std::uint64_t counter;
  std::vector<Add> adds;
  std::map<std::int32_t, std::uint64_t> phases;
};

// Phase = (counter + 1 + 7 x host position + spacing x job position, truncated) mod interval. Job
// 5 of the worked example is second on the second host: 0 + 1 + 7 + 5 = 13, mod 30 = 13. The sum
// wraps at 64 bits before the modulo is taken: at counter max - 1, host b gets max + 7, which
// wraps to 6, so its phase is 6. Taking the modulo first would give 5 + 7 = 12, mod 10 = 2.
const PhaseCase kPhaseCases[] = {
    {"worked example: three 10 s jobs on A, two 30 s jobs on B",
     0,
     {{"A", 1, 10}, {"A", 2, 10}, {"A", 3, 10}, {"B", 4, 30}, {"B", 5, 30}},
     {{1, 1}, {2, 4}, {3, 7}, {4, 8}, {5, 13}}},
    {"1 s and 2 s on one host: spacing clamped up to 1",
     0,
     {{"h", 1, 1}, {"h", 2, 2}},
     {{1, 0}, {2, 0}}},
    {"frequency exactly 1 per second: spacing 1", 0, {{"h", 1, 2}, {"h", 2, 2}}, {{1, 1}, {2, 0}}},
    {"frequency above 1: spacing clamped to 1",
     0,
     {{"h", 1, 1}, {"h", 2, 1}, {"h", 3, 100}},
     {{1, 0}, {2, 0}, {3, 3}}},
    {"just above 0.2 per second: spacing just under 5",
     0,
     {{"h", 1, 10}, {"h", 2, 10}, {"h", 3, 1000}},
     // 0.1 + 0.1 + 0.001 = 0.201: spacing 4.975..., terms 0, 4, 9.
     {{1, 1}, {2, 5}, {3, 10}}},
    {"two 10 s jobs: frequency 0.2, spacing exactly 5",
     0,
     {{"h", 1, 10}, {"h", 2, 10}},
     {{1, 1}, {2, 6}}},
    {"below 0.2 per second: spacing clamped down to 5",
     0,
     {{"h", 1, 60}, {"h", 2, 60}, {"h", 3, 60}},
     {{1, 1}, {2, 6}, {3, 11}}},
    {"spacing between the bounds is used unrounded: 4 x 16 s gives 4",
     0,
     {{"h", 1, 16}, {"h", 2, 16}, {"h", 3, 16}, {"h", 4, 16}},
     {{1, 1}, {2, 5}, {3, 9}, {4, 13}}},
    {"spacing 2.5 truncates per product: 0, 2, 5, 7",
     0,
     {{"h", 1, 10}, {"h", 2, 10}, {"h", 3, 10}, {"h", 4, 10}},
     {{1, 1}, {2, 3}, {3, 6}, {4, 8}}},
    {"first job of the first host is (n + 1) mod I", 41, {{"h", 1, 60}}, {{1, 42}}},
    {"interval 1 gives phase 0 whatever the counter",
     12345,
     {{"h", 1, 1}, {"g", 2, 1}},
     {{1, 0}, {2, 0}}},
    {"seven ticks per host, counting every host",
     0,
     {{"a", 1, 100}, {"b", 2, 100}, {"c", 3, 100}, {"d", 4, 100}},
     {{1, 1}, {2, 8}, {3, 15}, {4, 22}}},
    {"stagger wraps modulo the interval",
     0,
     {{"a", 1, 5}, {"b", 2, 5}, {"c", 3, 5}},
     {{1, 1}, {2, 3}, {3, 0}}},
    {"counter at the top wraps: (max + 1) mod 10 = 0",
     kMax,
     {{"a", 1, 10}, {"b", 2, 10}},
     {{1, 0}, {2, 7}}},
    {"counter one below the top: max mod 10 = 5, stagger wraps past 0",
     kMax - 1,
     {{"a", 1, 10}, {"b", 2, 10}},
     {{1, 5}, {2, 6}}},
    {"intervals beyond 32 bits",
     kMax - 1,
     {{"a", 1, std::int64_t{1} << 40}},
     {{1, kMax % (std::uint64_t{1} << 40)}}},
};

TEST(Tolvan, AssignOffsets) {
  for (const PhaseCase& c : kPhaseCases) {
    SCOPED_TRACE(c.name);
    Periodic periodic = table_of(c.adds);
    Tolvan tolvan{c.counter};
    tolvan.assign_offsets(periodic);
    EXPECT_EQ(phases_of(periodic), c.phases);
    // Assigning phases reads the counter but must not advance it.
    EXPECT_EQ(tolvan.action_counter, c.counter);
  }
}

struct SpacingCase {
  std::vector<std::int64_t> intervals;
  // One divided by the summed scan frequencies of a host's jobs, held between 1 and 5 ticks.
  double spacing;
};

TEST(Tolvan, SpacingClamp) {
  const SpacingCase cases[] = {
      {{1}, 1.0},      {{2, 2}, 1.0},
      {{1, 2}, 1.0},   {{5}, 5.0},
      {{10, 10}, 5.0}, {{6}, 5.0},
      {{3600}, 5.0},   {{4, 4}, 2.0},
      {{3}, 3.0},      {{10, 10, 10}, 1.0 / 0.30000000000000004},
      {{2}, 2.0},
  };
  for (const SpacingCase& c : cases) {
    std::vector<Job> jobs;
    for (auto interval : c.intervals) jobs.push_back(Job{0, seconds{interval}, 0});
    EXPECT_DOUBLE_EQ(tolvan_spacing(jobs), c.spacing) << ::testing::PrintToString(c.intervals);
  }
}

// Runs `ticks` ticks and records the counter value at which each job was due.
std::map<std::int32_t, std::vector<std::uint64_t>> due_ticks(Tolvan& tolvan,
                                                             const Periodic& periodic, int ticks) {
  std::map<std::int32_t, std::vector<std::uint64_t>> out;
  for (int i = 0; i < ticks; ++i) {
    // Taken before the tick, which compares against this value and then increments it.
    const std::uint64_t n = tolvan.action_counter;
    for (std::int32_t id : tolvan.tick(periodic)) out[id].push_back(n);
    // Holds at the top as well, since n + 1 wraps to 0 just as the counter does.
    EXPECT_EQ(tolvan.action_counter, n + 1);
  }
  return out;
}

TEST(Tolvan, WorkedExampleDueTicks) {
  Periodic periodic =
      table_of({{"A", 1, 10}, {"A", 2, 10}, {"A", 3, 10}, {"B", 4, 30}, {"B", 5, 30}});
  Tolvan tolvan{0};
  tolvan.assign_offsets(periodic);
  EXPECT_TRUE(tolvan.tick(periodic).empty());
  // The tick above ran at counter 0, where nothing is due because the lowest phase is 1. Setting
  // the counter back lets the recording begin at 0 again.
  tolvan.action_counter = 0;
  // Covers counter values 0 to 44, so job 3 stops at 37: its next turn would be 47.
  auto due = due_ticks(tolvan, periodic, 45);
  EXPECT_EQ(due[1], (std::vector<std::uint64_t>{1, 11, 21, 31, 41}));
  EXPECT_EQ(due[2], (std::vector<std::uint64_t>{4, 14, 24, 34, 44}));
  EXPECT_EQ(due[3], (std::vector<std::uint64_t>{7, 17, 27, 37}));
  EXPECT_EQ(due[4], (std::vector<std::uint64_t>{8, 38}));
  EXPECT_EQ(due[5], (std::vector<std::uint64_t>{13, 43}));
}

// The due list follows the table: hosts in the order they were added, "h" before "g", and jobs in
// their order within a host. All three phases are 0, so job 2 with interval 2 is missing only at
// counter 1.
TEST(Tolvan, DueListFollowsWalkOrder) {
  Periodic periodic = table_of({{"h", 1, 1}, {"h", 2, 2}, {"g", 3, 1}});
  Tolvan tolvan{0};
  tolvan.assign_offsets(periodic);
  EXPECT_EQ(tolvan.tick(periodic), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(tolvan.tick(periodic), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(tolvan.tick(periodic), (std::vector<std::int32_t>{1, 2, 3}));
}

// The number of counter values, 2 to the power of 64, is not a multiple of 10, so the rhythm
// breaks once at the wrap: job 1 is due at max and again at 5, six ticks later.
TEST(Tolvan, CounterWrapsAtTheTop) {
  Periodic periodic = table_of({{"a", 1, 10}, {"b", 2, 10}});
  Tolvan tolvan{kMax - 1};
  tolvan.assign_offsets(periodic);  // phases 5 and 6
  // max - 1 mod 10 = 4, max mod 10 = 5, then 0, 1, 2, ...
  auto due = due_ticks(tolvan, periodic, 20);
  EXPECT_EQ(due[1], (std::vector<std::uint64_t>{kMax, 5, 15}));
  EXPECT_EQ(due[2], (std::vector<std::uint64_t>{6, 16}));
  EXPECT_EQ(tolvan.action_counter, 18u);
}

// Removing a job puts the last one of its host in its place. That changes no phase by itself, but
// the new positions count at the next assign_offsets.
TEST(Tolvan, RemovalKeepsPhasesAndTheNextRecomputationUsesNewPositions) {
  Periodic periodic = table_of({{"A", 1, 10}, {"A", 2, 10}, {"A", 3, 10}, {"B", 4, 30}});
  Tolvan tolvan{0};
  tolvan.assign_offsets(periodic);
  EXPECT_EQ(phases_of(periodic),
            (std::map<std::int32_t, std::uint64_t>{{1, 1}, {2, 4}, {3, 7}, {4, 8}}));
  (void)periodic.remove(1);
  // The remaining jobs keep their phases, gap included.
  EXPECT_EQ(phases_of(periodic), (std::map<std::int32_t, std::uint64_t>{{2, 4}, {3, 7}, {4, 8}}));
  // Job 3 now sits at position 0: spacing 5 for two 10 s jobs, terms 0 and 5.
  tolvan.assign_offsets(periodic);
  EXPECT_EQ(phases_of(periodic), (std::map<std::int32_t, std::uint64_t>{{3, 1}, {2, 6}, {4, 8}}));
}

TEST(Tolvan, PrunedHostShiftsTheStaggerAtTheNextRecomputation) {
  Periodic periodic = table_of({{"a", 1, 100}, {"b", 2, 100}, {"c", 3, 100}});
  Tolvan tolvan{0};
  tolvan.assign_offsets(periodic);
  (void)periodic.remove(1);
  // Removing its only job dropped host "a" from the table, yet the others keep the phases they got
  // as second and third host.
  EXPECT_EQ(phases_of(periodic), (std::map<std::int32_t, std::uint64_t>{{2, 8}, {3, 15}}));
  tolvan.assign_offsets(periodic);
  // Now "b" is at position 0 and "c" at 1: 0 + 1 = 1 and 1 + 7 = 8.
  EXPECT_EQ(phases_of(periodic), (std::map<std::int32_t, std::uint64_t>{{2, 1}, {3, 8}}));
}

TEST(Tolvan, RemainderMatchesPlainModulo) {
  const std::uint64_t counters[] = {0, 1, 59, 60, 0xffffffffu, 0x100000000u, kMax - 1, kMax};
  const std::uint64_t intervals[] = {1, 2, 7, 60, 86400, 0xffffffffu, 0x100000000u, kMax};
  for (auto n : counters) {
    for (auto i : intervals) EXPECT_EQ(tolvan_remainder(n, i), n % i) << n << " mod " << i;
  }
}

// A tick counts even without jobs; starting at the top, the counter wraps to 0.
TEST(Tolvan, EmptyTableHasNothingDueButStillCounts) {
  Periodic periodic;
  Tolvan tolvan{kMax};
  tolvan.assign_offsets(periodic);
  EXPECT_TRUE(tolvan.tick(periodic).empty());
  EXPECT_EQ(tolvan.action_counter, 0u);
  EXPECT_EQ(debug(tolvan), "Tolvan { action_counter: 0 }");
}

}  // namespace
}  // namespace tarnwick::scheduler
