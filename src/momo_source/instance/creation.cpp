#include "momo_source/instance/creation.h"

#include <utility>

namespace momo_source::instance {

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
    return Creation{Instance{state::MetaScanning{}, *index},
                    effect::ExecuteMetaScan{std::move(*event.settings)}};
  }
  if (kind == EventKind::Check) {
    return Creation{Instance{state::Checking{}, *index},
                    effect::ExecuteCheck{std::move(*event.settings)}};
  }

  const std::optional<momo::CapabilitySet> missing = modules.missing(*index);
  if (!missing) return std::unexpected(CreationRefusal::NoRequirements);
  if (!missing->empty()) {
    const FailureKind failure = FailureKind::missing_capabilities(*missing);
    if (kind == EventKind::ScanPaused) {
      return Creation{std::nullopt, effect::EmitError{failure}, CreationNote::MissingCapabilities};
    }
    return Creation{Instance{state::Failed{failure}, *index}, effect::Noop{},
                    CreationNote::MissingCapabilities};
  }
  if (kind == EventKind::ScanPaused) {
    return Creation{
        Instance{state::Creating{CreatingPending(CreatingPendingKind::ScanDestroy)}, *index},
        effect::CreateSensorInstance{std::move(*event.settings)}};
  }
  if (event.settings->is_simulate()) {
    return Creation{Instance{state::Failed{FailureKind::simulation()}, *index}, effect::Noop{},
                    CreationNote::Simulating};
  }
  return Creation{Instance{state::Creating{CreatingPending(CreatingPendingKind::Nothing)}, *index},
                  effect::CreateSensorInstance{std::move(*event.settings)}, CreationNote::Creating};
}

}  // namespace momo_source::instance
