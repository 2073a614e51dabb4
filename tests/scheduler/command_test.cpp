/*
 * Checks how scheduler commands become momo source commands and how they print. The conversion
 * keeps the variant index, so both variants must list their alternatives in the same order. One
 * test walks through a command of each listed kind comparing index and job number, another looks
 * at the payloads, and the last fixes the debug text.
 */
#include "scheduler/command.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support.h"

namespace tarnwick::scheduler {
namespace {

using testing::settings;

// Works on whichever alternative is active. The requires test is made at compile time for each
// type, so a command without a job_id yields -1 instead of failing to compile.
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
  commands.emplace_back(CreateCommand{1, settings("h1"), IntervalTrigger{60}});
  commands.emplace_back(ScanCommand{2});
  commands.emplace_back(DestroyCommand{3});
  commands.emplace_back(ScanPausedCommand{4, settings("h4")});
  commands.emplace_back(MetaScanCommand{5, settings("h5")});
  commands.emplace_back(CheckCommand{6, settings("h6")});
  commands.emplace_back(std::in_place_type<DestroyAllCommand>);
  commands.emplace_back(CapabilitiesCommand{momo::CapabilitySet{momo::Capability::PersistentData}});
  // Runs parallel to the list above; the last two commands carry no job number.
  const std::int32_t jobs[] = {1, 2, 3, 4, 5, 6, -1, -1};

  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    // Checks the list against the scheduler's own variant first, so a mismatch after the
    // conversion points to the conversion.
    ASSERT_EQ(commands[i].index(), i);
    const momo_source::MomoSourceCommand forwarded = to_momo_source_command(std::move(commands[i]));
    EXPECT_EQ(forwarded.index(), i);
    EXPECT_EQ(job_of(forwarded), jobs[i]);
  }
}

TEST(SchedulerCommand, SettingsTravelWithTheCommand) {
  auto forwarded = to_momo_source_command(CreateCommand{7, settings("db"), AtTrigger{{5}}});
  const auto& create = std::get<momo_source::CreateCommand>(forwarded);
  EXPECT_EQ(create.settings.host(), "db");

  // Assigning here destroys the command that create refers to, so create must not be read from
  // this point on.
  forwarded = to_momo_source_command(CheckCommand{8, settings("web")});
  EXPECT_EQ(std::get<momo_source::CheckCommand>(forwarded).settings.host(), "web");

  forwarded = to_momo_source_command(
      CapabilitiesCommand{momo::CapabilitySet{momo::Capability::PersistentData}});
  EXPECT_TRUE(std::get<momo_source::CapabilitiesCommand>(forwarded).capabilities.contains(
      momo::Capability::PersistentData));
}

TEST(SchedulerCommand, DebugForms) {
  EXPECT_EQ(debug(ScheduleTrigger{IntervalTrigger{60}}), "Interval(60s)");
  // Times print in the order given, 7200 before 3600, without sorting.
  EXPECT_EQ(debug(ScheduleTrigger{AtTrigger{{7200, 3600}}}), "At([7200, 3600])");
  EXPECT_EQ(debug(SchedulerCommand{ScanCommand{-4}}), "Scan { job_id: -4 }");
  EXPECT_EQ(debug(SchedulerCommand{DestroyCommand{9}}), "Destroy { job_id: 9 }");
  EXPECT_EQ(debug(SchedulerCommand{DestroyAllCommand{}}), "DestroyAll");
  EXPECT_EQ(debug(SchedulerCommand{CapabilitiesCommand{}}), "Capabilities({})");
  const std::string create =
      debug(SchedulerCommand{CreateCommand{1, settings("h"), IntervalTrigger{5}}});
  // Only the start and the end are compared, which leaves the text of the settings free to change.
  EXPECT_TRUE(create.starts_with("Create { job_id: 1, settings: SensorSettings(")) << create;
  EXPECT_TRUE(create.ends_with(", trigger: Interval(5s) }")) << create;
}

}  // namespace
}  // namespace tarnwick::scheduler
