#include "scheduler/command.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace tarnwick::scheduler {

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
  return std::visit(Overloaded{
                        [](CreateCommand& c) -> momo_source::MomoSourceCommand {
                          return momo_source::CreateCommand{c.job_id, std::move(c.settings)};
                        },
                        [](ScanCommand& c) -> momo_source::MomoSourceCommand {
                          return momo_source::ScanCommand{c.job_id};
                        },
                        [](DestroyCommand& c) -> momo_source::MomoSourceCommand {
                          return momo_source::DestroyCommand{c.job_id};
                        },
                        [](ScanPausedCommand& c) -> momo_source::MomoSourceCommand {
                          return momo_source::ScanPausedCommand{c.job_id, std::move(c.settings)};
                        },
                        [](MetaScanCommand& c) -> momo_source::MomoSourceCommand {
                          return momo_source::MetaScanCommand{c.job_id, std::move(c.settings)};
                        },
                        [](CheckCommand& c) -> momo_source::MomoSourceCommand {
                          return momo_source::CheckCommand{c.job_id, std::move(c.settings)};
                        },
                        [](DestroyAllCommand&) -> momo_source::MomoSourceCommand {
                          return momo_source::DestroyAllCommand{};
                        },
                        [](CapabilitiesCommand& c) -> momo_source::MomoSourceCommand {
                          return momo_source::CapabilitiesCommand{c.capabilities};
                        },
                    },
                    command);
}

std::string debug(const ScheduleTrigger& trigger) {
  return std::visit(
      Overloaded{
          [](const IntervalTrigger& t) { return fmt::format("Interval({}s)", t.seconds); },
          [](const AtTrigger& t) { return fmt::format("At([{}])", fmt::join(t.times, ", ")); },
      },
      trigger);
}

std::string debug(const SchedulerCommand& command) {
  return std::visit(
      Overloaded{
          [](const CreateCommand& c) {
            return fmt::format("Create {{ job_id: {}, settings: {}, trigger: {} }}", c.job_id,
                               c.settings.debug(), debug(c.trigger));
          },
          [](const ScanCommand& c) { return fmt::format("Scan {{ job_id: {} }}", c.job_id); },
          [](const DestroyCommand& c) { return fmt::format("Destroy {{ job_id: {} }}", c.job_id); },
          [](const ScanPausedCommand& c) {
            return fmt::format("ScanPaused {{ job_id: {}, settings: {} }}", c.job_id,
                               c.settings.debug());
          },
          [](const MetaScanCommand& c) {
            return fmt::format("MetaScan {{ job_id: {}, settings: {} }}", c.job_id,
                               c.settings.debug());
          },
          [](const CheckCommand& c) {
            return fmt::format("Check {{ job_id: {}, settings: {} }}", c.job_id,
                               c.settings.debug());
          },
          [](const DestroyAllCommand&) { return std::string("DestroyAll"); },
          [](const CapabilitiesCommand& c) {
            return fmt::format("Capabilities({})", c.capabilities.debug());
          },
      },
      command);
}

}  // namespace tarnwick::scheduler
