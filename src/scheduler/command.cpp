/*
 * Converts scheduler commands into momo source commands and writes commands and triggers out as
 * text. Each function hands std::visit a set of lambdas, one per alternative, so a new alternative
 * without its lambda stops the build. The text of a Create calls the trigger overload for its
 * schedule.
 */
#include "scheduler/command.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace scheduler {

namespace {

// Joins several lambdas into one callable. The using declaration is needed because call operators
// inherited from different bases would otherwise be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

momo_source::MomoSourceCommand to_momo_source_command(SchedulerCommand command) {
  namespace out = momo_source::command;
  // std::visit requires the same result type from all lambdas, so each spells out the variant type
  // instead of its own out:: struct. The command is held by value, which lets the lambdas move the
  // settings out of it.
  return std::visit(
      Overloaded{
          [](command::Create& c) -> momo_source::MomoSourceCommand {
            // The trigger is lost here, so it must be read first: on_command calls plan before
            // this conversion.
            return out::Create{c.job_id, std::move(c.settings)};
          },
          [](command::Scan& c) -> momo_source::MomoSourceCommand { return out::Scan{c.job_id}; },
          [](command::Destroy& c) -> momo_source::MomoSourceCommand {
            return out::Destroy{c.job_id};
          },
          [](command::ScanPaused& c) -> momo_source::MomoSourceCommand {
            return out::ScanPaused{c.job_id, std::move(c.settings)};
          },
          [](command::MetaScan& c) -> momo_source::MomoSourceCommand {
            return out::MetaScan{c.job_id, std::move(c.settings)};
          },
          [](command::Check& c) -> momo_source::MomoSourceCommand {
            return out::Check{c.job_id, std::move(c.settings)};
          },
          [](command::DestroyAll&) -> momo_source::MomoSourceCommand { return out::DestroyAll{}; },
          [](command::Capabilities& c) -> momo_source::MomoSourceCommand {
            return out::Capabilities{c.capabilities};
          },
      },
      command);
}

std::string debug(const ScheduleTrigger& trigger) {
  // An empty list of times gives "At([])".
  return std::visit(
      Overloaded{
          [](const trigger::Interval& t) { return fmt::format("Interval({}s)", t.seconds); },
          [](const trigger::At& t) { return fmt::format("At([{}])", fmt::join(t.times, ", ")); },
      },
      trigger);
}

std::string debug(const SchedulerCommand& command) {
  // DestroyAll wraps its literal in std::string because the other lambdas return one. Doubled
  // braces in the formats print as single ones.
  return std::visit(
      Overloaded{
          [](const command::Create& c) {
            return fmt::format("Create {{ job_id: {}, settings: {}, trigger: {} }}", c.job_id,
                               c.settings.debug(), debug(c.trigger));
          },
          [](const command::Scan& c) { return fmt::format("Scan {{ job_id: {} }}", c.job_id); },
          [](const command::Destroy& c) {
            return fmt::format("Destroy {{ job_id: {} }}", c.job_id);
          },
          [](const command::ScanPaused& c) {
            return fmt::format("ScanPaused {{ job_id: {}, settings: {} }}", c.job_id,
                               c.settings.debug());
          },
          [](const command::MetaScan& c) {
            return fmt::format("MetaScan {{ job_id: {}, settings: {} }}", c.job_id,
                               c.settings.debug());
          },
          [](const command::Check& c) {
            return fmt::format("Check {{ job_id: {}, settings: {} }}", c.job_id,
                               c.settings.debug());
          },
          [](const command::DestroyAll&) { return std::string("DestroyAll"); },
          [](const command::Capabilities& c) {
            return fmt::format("Capabilities({})", c.capabilities.debug());
          },
      },
      command);
}

}  // namespace scheduler
