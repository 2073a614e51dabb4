/*
 * Checks the table of periodic jobs, in which a number is filed under at most one host and the
 * order of hosts and jobs is part of the contract. Hand-written cases cover the rules one by one;
 * then random operations are applied to Periodic and to ReferenceTable, a plain linear-scan model,
 * and the two are compared after every step. Other tests cover the returned jobs, the lookup by
 * number, the pruning log and the debug text.
 */
#include "scheduler/periodic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qmk_logger/capture.h"
#include "qmk_logger/log.h"

namespace tarnwick::scheduler {
namespace {

using std::chrono::seconds;

// A host with its job numbers in table order. Intervals and action indices are left out, so the
// layout cases compare positions alone.
struct Filed {
  std::string host;
  std::vector<std::int32_t> ids;
};

std::vector<Filed> layout(const Periodic& periodic) {
  std::vector<Filed> out;
  for (std::size_t h = 0; h < periodic.host_count(); ++h) {
    Filed filed{periodic.host(h).name, {}};
    for (const Job& job : periodic.host(h).jobs) {
      filed.ids.push_back(job.id);
    }
    out.push_back(filed);
  }
  return out;
}

bool operator==(const Filed& a, const Filed& b) { return a.host == b.host && a.ids == b.ids; }

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// Filed. It turns a failed comparison into readable text such as "a: 1 3".
void PrintTo(const Filed& filed, std::ostream* os) {
  *os << filed.host << ":";
  for (auto id : filed.ids) *os << " " << id;
}

struct Add {
  std::string host;
  std::int32_t id;
  std::int64_t interval;
};

// The adds run first, all of them, then the removes; expected describes the table after both.
struct LayoutCase {
  std::string_view name;
  std::vector<Add> adds;
  std::vector<std::int32_t> removes;
  std::vector<Filed> expected;
};

// Each add reads host, number, interval in seconds. In the case of the moved only job, host a
// loses 1 and disappears, and 1 joins b behind 2, which gives b: 2 1.
const LayoutCase kLayoutCases[] = {
    {"appends in insertion order per host",
     {{"a", 1, 10}, {"b", 2, 10}, {"a", 3, 10}},
     {},
     {{"a", {1, 3}}, {"b", {2}}}},
    {"same number under the same host keeps its position",
     {{"a", 1, 10}, {"a", 2, 10}, {"a", 1, 30}},
     {},
     {{"a", {1, 2}}}},
    {"same number under another host moves there",
     {{"a", 1, 10}, {"a", 2, 10}, {"b", 1, 10}},
     {},
     {{"a", {2}}, {"b", {1}}}},
    {"moving a host's only job prunes the host",
     {{"a", 1, 10}, {"b", 2, 10}, {"b", 1, 10}},
     {},
     {{"b", {2, 1}}}},
    {"removing the first of three swaps the last into its place",
     {{"a", 1, 10}, {"a", 2, 10}, {"a", 3, 10}},
     {1},
     {{"a", {3, 2}}}},
    {"removing the last job needs no swap",
     {{"a", 1, 10}, {"a", 2, 10}, {"a", 3, 10}},
     {3},
     {{"a", {1, 2}}}},
    {"a host that empties and returns goes to the end",
     {{"a", 1, 10}, {"b", 2, 10}},
     {1},
     {{"b", {2}}}},
    {"removing an unknown number changes nothing", {{"a", 1, 10}}, {99}, {{"a", {1}}}},
    {"interval 0 is refused", {{"a", 1, 10}, {"a", 2, 0}, {"b", 1, 0}}, {}, {{"a", {1}}}},
    {"an empty host name is a host", {{"", 1, 10}, {"", 2, 20}}, {}, {{"", {1, 2}}}},
};

TEST(Periodic, Layout) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    Periodic periodic;
    for (const Add& add : c.adds) {
      bool accepted = periodic.add(add.host, Job{add.id, seconds{add.interval}, 0});
      // A refused add must leave the table untouched. In the interval 0 case job 1 is offered to b
      // and still has to be found under a.
      EXPECT_EQ(accepted, add.interval > 0);
    }
    for (std::int32_t id : c.removes) {
      (void)periodic.remove(id);
    }
    EXPECT_EQ(layout(periodic), c.expected);
    std::size_t jobs = 0;
    for (const Filed& filed : c.expected) jobs += filed.ids.size();
    // The count must agree with the jobs listed per host, also after moves and refused adds.
    EXPECT_EQ(periodic.job_count(), jobs);
  }
}

TEST(Periodic, OverwriteReplacesTheWholeRecord) {
  Periodic periodic;
  ASSERT_TRUE(periodic.add("a", Job{1, seconds{10}, 4}));
  ASSERT_TRUE(periodic.add("a", Job{2, seconds{10}, 5}));
  ASSERT_TRUE(periodic.add("a", Job{1, seconds{30}, 0}));
  // The action index falls from 4 back to 0 along with the new interval: nothing of the old record
  // is merged in.
  EXPECT_EQ(periodic.host(0).jobs[0], (Job{1, seconds{30}, 0}));
  EXPECT_EQ(periodic.host(0).jobs[1], (Job{2, seconds{10}, 5}));
}

TEST(Periodic, RemoveReturnsTheJobAndPrunesEmptyHosts) {
  // Created before the removals, so that it is in place when their log events are emitted.
  qmk_logger::testing::Capture capture;
  Periodic periodic;
  ASSERT_TRUE(periodic.add("db", Job{7, seconds{60}, 3}));
  ASSERT_TRUE(periodic.add("web", Job{8, seconds{60}, 0}));

  // Comes first, while nothing has been pruned, to show that an unknown number logs no pruning.
  EXPECT_EQ(periodic.remove(99), std::nullopt);
  EXPECT_FALSE(capture.contains(qmk_logger::Level::Trace, "scheduler::periodic",
                                "Pruning job-less host from scheduler"));

  EXPECT_EQ(periodic.remove(7), (Job{7, seconds{60}, 3}));
  EXPECT_EQ(periodic.host_of(7), std::nullopt);
  EXPECT_EQ(periodic.host_count(), 1u);
  EXPECT_TRUE(capture.contains(qmk_logger::Level::Trace, "scheduler::periodic",
                               "Pruning job-less host from scheduler"));
  // The message alone does not say which host went, so the events are searched for one whose host
  // field holds the quoted name.
  bool named = false;
  for (const auto& event : capture.events()) {
    named = named || (event.message == "Pruning job-less host from scheduler" &&
                      event.field("host") == "\"db\"");
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(periodic.remove(7), std::nullopt);
}

TEST(Periodic, IndexFollowsSwapsAndMoves) {
  // After swaps and moves, every number must still be found where it actually is.
  Periodic periodic;
  for (std::int32_t id = 0; id < 20; ++id) {
    ASSERT_TRUE(periodic.add(id % 2 == 0 ? "even" : "odd", Job{id, seconds{10 + id}, 0}));
  }
  // Job 4 leaves the third slot of "even" and the last job, 18, takes its place. Removing 0 then
  // brings 16 to the front, and removing 1 brings 4 to the front of "odd".
  ASSERT_TRUE(periodic.add("odd", Job{4, seconds{5}, 0}));
  (void)periodic.remove(0);
  (void)periodic.remove(1);
  // Moves a job that a swap has already relocated: 18 is taken from the third slot, which 14 then
  // fills.
  ASSERT_TRUE(periodic.add("third", Job{18, seconds{9}, 0}));
  for (std::int32_t id = 2; id < 20; ++id) {
    auto host = periodic.host_of(id);
    ASSERT_TRUE(host.has_value()) << id;
    auto removed = periodic.remove(id);
    ASSERT_TRUE(removed.has_value()) << id;
    // A stale position would hand back some other job, so the number is compared and not just the
    // presence of a result.
    EXPECT_EQ(removed->id, id);
  }
  // The loop removed the last job of each host, so the hosts must be gone as well.
  EXPECT_TRUE(periodic.empty());
  EXPECT_EQ(periodic.job_count(), 0u);
}

// The table's rules written out plainly: hosts in order of first appearance, swap removal, a
// number under one host at most.
class ReferenceTable {
 public:
  // Has three outcomes: the number is already under this host and its record is replaced in place;
  // it is under another host and is removed there first; or it is new. The last two go on to the
  // append step.
  void add(const std::string& host, Job job) {
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
      auto& jobs = hosts_[h].second;
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].id != job.id) continue;
        if (hosts_[h].first == host) {
          jobs[j] = job;
          return;
        }
        remove(job.id);
        // The removal may have erased a host and shifted the others, which leaves the jobs
        // reference and both loop positions stale. The jump leaves both loops without touching
        // them again.
        goto append;
      }
    }
  append:
    for (auto& [name, jobs] : hosts_) {
      if (name == host) {
        jobs.push_back(job);
        return;
      }
    }
    // A host not in the list goes to the end, even if it was there earlier and had been dropped
    // when it emptied.
    hosts_.push_back({host, {job}});
  }

  void remove(std::int32_t id) {
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
      auto& jobs = hosts_[h].second;
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].id != id) continue;
        // The last job fills the gap: removing 1 from 1 2 3 gives 3 2. If the job is itself the
        // last, it is assigned to itself and then popped.
        jobs[j] = jobs.back();
        jobs.pop_back();
        // Erasing the host invalidates jobs, so the function returns right after.
        if (jobs.empty()) hosts_.erase(hosts_.begin() + static_cast<std::ptrdiff_t>(h));
        return;
      }
    }
  }

  void clear() { hosts_.clear(); }

  const std::vector<std::pair<std::string, std::vector<Job>>>& records() const { return hosts_; }

 private:
  std::vector<std::pair<std::string, std::vector<Job>>> hosts_;
};

TEST(Periodic, AgreesWithTheReferenceUnderRandomOperations) {
  // A fixed seed gives the same sequence in every run, so a failure can be repeated from its round
  // and step.
  std::mt19937 random(20261221);
  for (int round = 0; round < 20; ++round) {
    Periodic periodic;
    ReferenceTable reference;
    for (int step = 0; step < 2000; ++step) {
      // Just 40 numbers over 6 hosts, so overwrites, moves between hosts and emptied hosts come up
      // often.
      const auto id = static_cast<std::int32_t>(random() % 40);
      const std::string host = "h" + std::to_string(random() % 6);
      const unsigned op = random() % 100;
      // Of 100 draws, about 60 add, 39 remove and 1 clears. Clearing is kept rare so that the
      // table has time to fill.
      if (op < 60) {
        // The interval is at least 1, so no add is refused. The step number as action index tells
        // records within a round apart, which exposes a stale one.
        const Job job{id, seconds{1 + static_cast<std::int64_t>(random() % 90)},
                      static_cast<std::uint64_t>(step)};
        ASSERT_TRUE(periodic.add(host, job));
        reference.add(host, job);
      } else if (op < 99) {
        (void)periodic.remove(id);
        reference.remove(id);
      } else {
        periodic.clear();
        reference.clear();
      }
      std::vector<std::pair<std::string, std::vector<Job>>> actual;
      for (std::size_t h = 0; h < periodic.host_count(); ++h) {
        actual.emplace_back(periodic.host(h).name, periodic.host(h).jobs);
      }
      // Stops at the first difference, since later steps would only repeat its consequences.
      ASSERT_EQ(actual, reference.records()) << "round " << round << " step " << step;
      ASSERT_EQ(periodic.job_count(), [&] {
        std::size_t count = 0;
        for (const auto& entry : actual) count += entry.second.size();
        return count;
      }());
    }
  }
}

TEST(Periodic, ClearEmptiesEverything) {
  Periodic periodic;
  ASSERT_TRUE(periodic.add("a", Job{1, seconds{10}, 0}));
  ASSERT_TRUE(periodic.add("b", Job{2, seconds{10}, 0}));
  periodic.clear();
  EXPECT_TRUE(periodic.empty());
  // The lookup by number must be emptied together with the hosts; a leftover entry would point at
  // a job that is gone.
  EXPECT_EQ(periodic.remove(1), std::nullopt);
  // Job 1 was under a before the clear. It must now count as new and not as a move.
  ASSERT_TRUE(periodic.add("b", Job{1, seconds{10}, 0}));
  EXPECT_EQ(layout(periodic), (std::vector<Filed>{{"b", {1}}}));
}

TEST(Periodic, DebugForm) {
  Periodic periodic;
  EXPECT_EQ(debug(periodic), "Periodic({})");
  // The quote in the name checks that host names are escaped in the output.
  ASSERT_TRUE(periodic.add("a\"b", Job{1, seconds{60}, 3}));
  ASSERT_TRUE(periodic.add("a\"b", Job{2, seconds{10}, 0}));
  ASSERT_TRUE(periodic.add("c", Job{-5, seconds{1}, 0}));
  EXPECT_EQ(debug(periodic),
            "Periodic({\"a\\\"b\": [Job { id: 1, interval: 60s, action_index: 3 }, "
            "Job { id: 2, interval: 10s, action_index: 0 }], "
            "\"c\": [Job { id: -5, interval: 1s, action_index: 0 }]})");
}

}  // namespace
}  // namespace tarnwick::scheduler
