/*
 * Gives states and their queued work a text form for the log and answers two questions about them:
 * whether a pending kind carries settings, and whether an instance is a zombie. The debug text is
 * nested, with an instance printing its state, the state its pending work, and the pending work
 * its settings. The overloads of name are what the Pending template calls for its kind, so each
 * pending enum needs one.
 */
#include "momo_source/instance/state.h"

#include <fmt/format.h>

namespace tarnwick::momo_source::instance {

// The switch has no default, so a compiler can warn when a new kind is left out; "?" is returned
// just for values outside the enumerators.
const char* name(CreatingPendingKind kind) {
  switch (kind) {
    case CreatingPendingKind::Nothing:
      return "Nothing";
    case CreatingPendingKind::Scan:
      return "Scan";
    case CreatingPendingKind::Destroy:
      return "Destroy";
    case CreatingPendingKind::DestroySimulate:
      return "DestroySimulate";
    case CreatingPendingKind::DestroySimulateScan:
      return "DestroySimulateScan";
    case CreatingPendingKind::ScanDestroy:
      return "ScanDestroy";
    case CreatingPendingKind::DestroyCreate:
      return "DestroyCreate";
    case CreatingPendingKind::DestroyCreateScan:
      return "DestroyCreateScan";
  }
  return "?";
}

const char* name(ScanningPendingKind kind) {
  switch (kind) {
    case ScanningPendingKind::Nothing:
      return "Nothing";
    case ScanningPendingKind::Destroy:
      return "Destroy";
    case ScanningPendingKind::DestroySimulate:
      return "DestroySimulate";
    case ScanningPendingKind::DestroySimulateScan:
      return "DestroySimulateScan";
    case ScanningPendingKind::DestroyCreate:
      return "DestroyCreate";
    case ScanningPendingKind::DestroyCreateScan:
      return "DestroyCreateScan";
  }
  return "?";
}

const char* name(DestroyingPendingKind kind) {
  switch (kind) {
    case DestroyingPendingKind::Nothing:
      return "Nothing";
    case DestroyingPendingKind::Create:
      return "Create";
    case DestroyingPendingKind::Simulate:
      return "Simulate";
    case DestroyingPendingKind::SimulateScan:
      return "SimulateScan";
    case DestroyingPendingKind::CreateScan:
      return "CreateScan";
  }
  return "?";
}

// The kinds that end in a new creation or a simulation need settings. Scan, Destroy and
// ScanDestroy work on the instance being created and need none.
bool has_settings(CreatingPendingKind kind) {
  switch (kind) {
    case CreatingPendingKind::DestroySimulate:
    case CreatingPendingKind::DestroySimulateScan:
    case CreatingPendingKind::DestroyCreate:
    case CreatingPendingKind::DestroyCreateScan:
      return true;
    // A new kind falls in here unless it is added above, so one that carries settings must be
    // listed by hand.
    default:
      return false;
  }
}

bool has_settings(ScanningPendingKind kind) {
  switch (kind) {
    case ScanningPendingKind::DestroySimulate:
    case ScanningPendingKind::DestroySimulateScan:
    case ScanningPendingKind::DestroyCreate:
    case ScanningPendingKind::DestroyCreateScan:
      return true;
    default:
      return false;
  }
}

// Here the test runs the other way: whatever follows a destruction starts from new settings, and
// Nothing means the instance goes for good. A new kind therefore counts as carrying settings by
// default.
bool has_settings(DestroyingPendingKind kind) { return kind != DestroyingPendingKind::Nothing; }

namespace {
// One overload per alternative and no catch-all, so a new state must be given its text before this
// compiles.
struct StateDebug {
  std::string operator()(const IdleState&) const { return "Idle"; }
  std::string operator()(const FailedState& s) const { return "Failed(" + s.kind.debug() + ")"; }
  std::string operator()(const CreatingState& s) const {
    return "Creating(" + s.pending.debug() + ")";
  }
  std::string operator()(const ScanningState& s) const {
    return "Scanning(" + s.pending.debug() + ")";
  }
  std::string operator()(const DestroyingState& s) const {
    return "Destroying(" + s.pending.debug() + ")";
  }
  std::string operator()(const DestroyedState&) const { return "Destroyed"; }
  std::string operator()(const MetaScanningState&) const { return "MetaScanning"; }
  std::string operator()(const CheckingState&) const { return "Checking"; }
};
}  // namespace

std::string debug(const State& state) { return std::visit(StateDebug{}, state); }

// A state other than Failed gives a null pointer and so false. Failed(Creation) is false too,
// while Failed(Timeout) is true.
bool is_zombie(const State& state) {
  const auto* failed = std::get_if<FailedState>(&state);
  return failed != nullptr && failed->kind.is_zombie();
}

// Doubled braces print as single ones, as in "Instance { state: Scanning(Destroy), module_id: 3
// }".
std::string Instance::debug() const {
  return fmt::format("Instance {{ state: {}, module_id: {} }}", instance::debug(state), module_id);
}

}  // namespace tarnwick::momo_source::instance
