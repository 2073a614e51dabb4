/*
 * Decides the starting state and first effect for a job that has no instance yet. The event kind
 * is tested first, then the settings, then the module and, for ordinary sensors, the requirements;
 * the first check that fails gives the refusal. Settings are moved out after the last check that
 * can refuse, so a refusal finds the event intact.
 */
#include "momo_source/instance/creation.h"

#include <utility>

namespace tarnwick::momo_source::instance {

std::expected<Creation, CreationRefusal> create_instance(Event& event,
                                                         const ModuleQueries& modules) {
  const EventKind kind = event.kind;
  if (kind != EventKind::Create && kind != EventKind::ScanPaused && kind != EventKind::MetaScan &&
      kind != EventKind::Check) {
    return std::unexpected(CreationRefusal::NotCreating);
  }
  if (!event.settings) return std::unexpected(CreationRefusal::NoModule);
  const std::optional<std::uint64_t> index = modules.module_of(*event.settings);
  if (!index) return std::unexpected(CreationRefusal::NoModule);

  if (kind == EventKind::MetaScan) {
    return Creation{Instance{MetaScanningState{}, *index},
                    ExecuteMetaScanEffect{std::move(*event.settings)}};
  }
  if (kind == EventKind::Check) {
    return Creation{Instance{CheckingState{}, *index},
                    ExecuteCheckEffect{std::move(*event.settings)}};
  }

  const std::optional<momo::CapabilitySet> missing = modules.missing(*index);
  if (!missing) return std::unexpected(CreationRefusal::NoRequirements);
  if (!missing->empty()) {
    const FailureKind failure = FailureKind::missing_capabilities(*missing);
    if (kind == EventKind::ScanPaused) {
      return Creation{std::nullopt, EmitErrorEffect{failure}, CreationNote::MissingCapabilities};
    }
    // NoopEffect means no error goes out at creation; a later Scan of the failed instance is what
    // emits it.
    return Creation{Instance{FailedState{failure}, *index}, NoopEffect{},
                    CreationNote::MissingCapabilities};
  }
  if (kind == EventKind::ScanPaused) {
    // ScanDestroy makes the job end by itself: once created it goes to Scanning(Destroy), then
    // Destroying(Nothing), then it is removed.
    return Creation{
        Instance{CreatingState{CreatingPending(CreatingPendingKind::ScanDestroy)}, *index},
        CreateSensorInstanceEffect{std::move(*event.settings)}};
  }
  if (event.settings->is_simulate()) {
    return Creation{Instance{FailedState{FailureKind::simulation()}, *index}, NoopEffect{},
                    CreationNote::Simulating};
  }
  return Creation{Instance{CreatingState{CreatingPending(CreatingPendingKind::Nothing)}, *index},
                  CreateSensorInstanceEffect{std::move(*event.settings)}, CreationNote::Creating};
}

}  // namespace tarnwick::momo_source::instance
