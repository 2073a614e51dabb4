/*
 * Checks how scheduler commands turn into momo source commands, and the debug text of commands and
 * triggers. The conversion takes a command by move, and the result must hold the alternative at
 * the same variant index with the same job id, settings or capabilities. Both variants therefore
 * have to list their alternatives in matching order.
 */
#include "scheduler/command.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support.h"

namespace scheduler {
namespace {

using testing::settings;

// Reads the job id from whichever alternative is active. The requires test is resolved per type
// inside the generic lambda, so alternatives without a job_id member still compile and yield -1.
std::int32_t job_of(const momo_source::MomoSourceCommand& command) {
  return std::visit(
      [](const auto& c) -> std::int32_t {
        if constexpr (requires { c.job_id; }) {
          return c.job_id;
        } else {
          return -1;
        }
      },
      command);
}

TEST(SchedulerCommand, ForwardsAsTheMomoSourceCommandOfTheSameIndex) {
  // Built in place: g++ 12 misreads moving a variant whose active member is empty.
  std::vector<SchedulerCommand> commands;
  // The entries follow the order of the variant's alternatives, since the loop asserts that each
  // command's index equals its position. A new alternative needs its entry at the matching place
  // here and in jobs.
  commands.emplace_back(command::Create{1, settings("h1"), trigger::Interval{60}});
  commands.emplace_back(command::Scan{2});
  commands.emplace_back(command::Destroy{3});
  commands.emplace_back(command::ScanPaused{4, settings("h4")});
  commands.emplace_back(command::MetaScan{5, settings("h5")});
  commands.emplace_back(command::Check{6, settings("h6")});
  commands.emplace_back(std::in_place_type<command::DestroyAll>);
  commands.emplace_back(
      command::Capabilities{momo::CapabilitySet{momo::Capability::PersistentData}});
  // The two -1 entries belong to DestroyAll and Capabilities, which carry no job id.
  const std::int32_t jobs[] = {1, 2, 3, 4, 5, 6, -1, -1};

  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(commands[i].index(), i);
    const momo_source::MomoSourceCommand forwarded = to_momo_source_command(std::move(commands[i]));
    EXPECT_EQ(forwarded.index(), i);
    EXPECT_EQ(job_of(forwarded), jobs[i]);
  }
}

TEST(SchedulerCommand, SettingsTravelWithTheCommand) {
  auto forwarded = to_momo_source_command(command::Create{7, settings("db"), trigger::At{{5}}});
  // This reference points into forwarded and is dead once forwarded is assigned a different
  // alternative below.
  const auto& create = std::get<momo_source::command::Create>(forwarded);
  EXPECT_EQ(create.settings.host(), "db");

  forwarded = to_momo_source_command(command::Check{8, settings("web")});
  EXPECT_EQ(std::get<momo_source::command::Check>(forwarded).settings.host(), "web");

  forwarded = to_momo_source_command(
      command::Capabilities{momo::CapabilitySet{momo::Capability::PersistentData}});
  EXPECT_TRUE(std::get<momo_source::command::Capabilities>(forwarded).capabilities.contains(
      momo::Capability::PersistentData));
}

TEST(SchedulerCommand, DebugForms) {
  EXPECT_EQ(debug(ScheduleTrigger{trigger::Interval{60}}), "Interval(60s)");
  // The times print in the order given, not sorted: 7200 stays ahead of 3600.
  EXPECT_EQ(debug(ScheduleTrigger{trigger::At{{7200, 3600}}}), "At([7200, 3600])");
  EXPECT_EQ(debug(SchedulerCommand{command::Scan{-4}}), "Scan { job_id: -4 }");
  EXPECT_EQ(debug(SchedulerCommand{command::Destroy{9}}), "Destroy { job_id: 9 }");
  EXPECT_EQ(debug(SchedulerCommand{command::DestroyAll{}}), "DestroyAll");
  EXPECT_EQ(debug(SchedulerCommand{command::Capabilities{}}), "Capabilities({})");
  const std::string create =
      debug(SchedulerCommand{command::Create{1, settings("h"), trigger::Interval{5}}});
  // Only the two ends are compared, so the test does not depend on how the settings print their
  // own fields.
  EXPECT_TRUE(create.starts_with("Create { job_id: 1, settings: SensorSettings(")) << create;
  EXPECT_TRUE(create.ends_with(", trigger: Interval(5s) }")) << create;
}

}  // namespace
}  // namespace scheduler
