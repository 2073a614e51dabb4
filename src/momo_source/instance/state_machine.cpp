/*
 * Moves an instance from state to state as commands and call completions arrive, and returns the
 * one effect the caller has to carry out. A command that meets a running call starts nothing: it
 * is folded into the pending value of that state, and the matching completion turns it into the
 * next state and effect. A state thus holds at most one pending value, and a newer command merges
 * with it or replaces it. Creating, Scanning and Destroying are entered together with the effect
 * that starts their call, so state and effect must be changed as a pair.
 */
#include "momo_source/instance/state_machine.h"

#include <utility>

#include "qmk_logger/log.h"

namespace tarnwick::momo_source::instance {

namespace {

using CK = CreatingPendingKind;
using SK = ScanningPendingKind;
using DK = DestroyingPendingKind;

// The state is copied into the record and left unchanged, so a refused command has no influence on
// the instance.
Effect invalid_command(const State& state, Event event) {
  return InvalidCommandEffect{InvalidEvent{std::move(event), state}};
}

Effect invalid_completion(const State& state, OperationCompleted completed) {
  return InvalidOperationCompletedEffect{InvalidOperationCompleted{completed, state}};
}

// Settings queued in a pending value; only called for kinds that carry them.
template <class P>
Settings take(P& pending) {
  // The optional stays engaged but holds a moved-from value, so the caller must replace the
  // pending value right after. A kind without settings would dereference an empty optional here.
  return std::move(*pending.settings);
}

// Tells whether a scan is still owed, so that a Create or Simulate that replaces the pending work
// carries the scan over. ScanDestroy counts as well.
bool creating_has_scan(CK k) {
  return k == CK::Scan || k == CK::DestroySimulateScan || k == CK::ScanDestroy ||
         k == CK::DestroyCreateScan;
}

// The scan that is running does not count, just one queued for after it.
bool scanning_has_scan(SK k) { return k == SK::DestroySimulateScan || k == SK::DestroyCreateScan; }

bool destroying_has_scan(DK k) { return k == DK::SimulateScan || k == DK::CreateScan; }

// Create(S) without the simulate flag.
Effect on_create(State& state, Event event) {
  // The dereference relies on apply having refused a Create without settings.
  Settings s = std::move(*event.settings);
  if (std::holds_alternative<IdleState>(state)) {
    // The old plug-in instance has to go first; the new settings wait in the pending value until
    // DestructionSucceeded.
    state = DestroyingState{DestroyingPending(DK::Create, std::move(s))};
    return DestroySensorInstanceEffect{};
  }
  if (auto* failed = std::get_if<FailedState>(&state)) {
    // The other failures leave no plug-in instance behind, so a new creation can start without a
    // destroy call.
    if (failed->kind.is_zombie()) return RejectEffect{};
    state = CreatingState{CreatingPending(CK::Nothing)};
    return CreateSensorInstanceEffect{std::move(s)};
  }
  if (auto* creating = std::get_if<CreatingState>(&state)) {
    // Creating(Scan) becomes Creating(DestroyCreateScan) and Creating(Destroy) becomes
    // Creating(DestroyCreate). Settings queued earlier are overwritten, so the latest Create wins.
    const CK next =
        creating_has_scan(creating->pending.kind) ? CK::DestroyCreateScan : CK::DestroyCreate;
    creating->pending = CreatingPending(next, std::move(s));
    return NoopEffect{};
  }
  if (auto* scanning = std::get_if<ScanningState>(&state)) {
    const SK next =
        scanning_has_scan(scanning->pending.kind) ? SK::DestroyCreateScan : SK::DestroyCreate;
    scanning->pending = ScanningPending(next, std::move(s));
    return NoopEffect{};
  }
  if (auto* destroying = std::get_if<DestroyingState>(&state)) {
    // The destruction goes on as it is and just its follow-up changes: Destroying(SimulateScan)
    // becomes Destroying(CreateScan).
    const DK next = destroying_has_scan(destroying->pending.kind) ? DK::CreateScan : DK::Create;
    destroying->pending = DestroyingPending(next, std::move(s));
    return NoopEffect{};
  }
  // The settings have already been moved out of the event, so it is rebuilt for the record.
  return invalid_command(state, Event::create(std::move(s)));
}

// Simulation has no state of its own: it ends as Failed(Simulation), once a plug-in instance that
// exists or is being created is out of the way. The settings travel with the pending kind and are
// dropped at that point.
Effect on_simulate(State& state, Event event) {
  if (std::holds_alternative<IdleState>(state)) {
    state = DestroyingState{DestroyingPending(DK::Simulate, std::move(*event.settings))};
    return DestroySensorInstanceEffect{};
  }
  if (auto* failed = std::get_if<FailedState>(&state)) {
    // A failed creation left nothing to destroy, so the failure is simply relabelled. Missing
    // capabilities and the zombie kinds keep their failure. Each case returns, so control does not
    // run on to the checks below.
    switch (failed->kind.kind) {
      case FailureKind::Kind::Creation:
        state = FailedState{FailureKind::simulation()};
        return NoopEffect{};
      case FailureKind::Kind::Simulation:
        return NoopEffect{};
      case FailureKind::Kind::MissingCapabilities:
      case FailureKind::Kind::Destruction:
      case FailureKind::Kind::Timeout:
        return RejectEffect{};
    }
  }
  if (auto* creating = std::get_if<CreatingState>(&state)) {
    // A queued scan survives the change: Creating(DestroyCreateScan) becomes
    // Creating(DestroySimulateScan).
    const CK next =
        creating_has_scan(creating->pending.kind) ? CK::DestroySimulateScan : CK::DestroySimulate;
    creating->pending = CreatingPending(next, std::move(*event.settings));
    return NoopEffect{};
  }
  if (auto* scanning = std::get_if<ScanningState>(&state)) {
    const SK next =
        scanning_has_scan(scanning->pending.kind) ? SK::DestroySimulateScan : SK::DestroySimulate;
    scanning->pending = ScanningPending(next, std::move(*event.settings));
    return NoopEffect{};
  }
  if (auto* destroying = std::get_if<DestroyingState>(&state)) {
    const DK next = destroying_has_scan(destroying->pending.kind) ? DK::SimulateScan : DK::Simulate;
    destroying->pending = DestroyingPending(next, std::move(*event.settings));
    return NoopEffect{};
  }
  return invalid_command(state, std::move(event));
}

Effect on_scan(State& state, Event event) {
  if (std::holds_alternative<IdleState>(state)) {
    state = ScanningState{ScanningPending(SK::Nothing)};
    return ExecuteSensorScanEffect{};
  }
  if (auto* failed = std::get_if<FailedState>(&state)) {
    // The state stays as it is, so each further Scan sends the same error again, for zombies as
    // well, without a plug-in call.
    return EmitErrorEffect{failed->kind};
  }
  if (auto* creating = std::get_if<CreatingState>(&state)) {
    CreatingPending& p = creating->pending;
    // A scan is queued at most once. It is refused when one is already owed by Scan, ScanDestroy
    // or DestroyCreateScan, or when the instance is to be destroyed with nothing after it.
    switch (p.kind) {
      case CK::Nothing:
        p = CreatingPending(CK::Scan);
        return NoopEffect{};
      case CK::DestroySimulate:
      case CK::DestroySimulateScan:
        // Just the kind is changed so that the queued settings stay in place; building a new
        // pending value from the kind alone would lose them, and take would later find none.
        p.kind = CK::DestroySimulateScan;
        return NoopEffect{};
      case CK::DestroyCreate:
        p.kind = CK::DestroyCreateScan;
        return NoopEffect{};
      case CK::Scan:
      case CK::Destroy:
      case CK::ScanDestroy:
      case CK::DestroyCreateScan:
        return RejectEffect{};
    }
  }
  if (auto* scanning = std::get_if<ScanningState>(&state)) {
    ScanningPending& p = scanning->pending;
    // With Nothing pending the running scan already serves the request, so a second one is refused
    // and not queued. A scan is added when a replacement or a simulation is to follow.
    switch (p.kind) {
      case SK::DestroySimulate:
      case SK::DestroySimulateScan:
        p.kind = SK::DestroySimulateScan;
        return NoopEffect{};
      case SK::DestroyCreate:
        p.kind = SK::DestroyCreateScan;
        return NoopEffect{};
      case SK::Nothing:
      case SK::Destroy:
      case SK::DestroyCreateScan:
        return RejectEffect{};
    }
  }
  if (auto* destroying = std::get_if<DestroyingState>(&state)) {
    DestroyingPending& p = destroying->pending;
    // Destroying(Create) becomes Destroying(CreateScan), so the scan runs on the new instance.
    // With Nothing pending there will be no instance left to scan.
    switch (p.kind) {
      case DK::Create:
        p.kind = DK::CreateScan;
        return NoopEffect{};
      case DK::Simulate:
      case DK::SimulateScan:
        p.kind = DK::SimulateScan;
        return NoopEffect{};
      case DK::Nothing:
      case DK::CreateScan:
        return RejectEffect{};
    }
  }
  return invalid_command(state, std::move(event));
}

Effect on_destroy(State& state, Event event) {
  if (std::holds_alternative<IdleState>(state)) {
    state = DestroyingState{DestroyingPending(DK::Nothing)};
    return DestroySensorInstanceEffect{};
  }
  if (auto* failed = std::get_if<FailedState>(&state)) {
    // A zombie keeps its entry, since its plug-in call may still be running. Other failures have
    // no plug-in instance and are removed without a destroy call.
    if (failed->kind.is_zombie()) return RejectEffect{};
    state = DestroyedState{};
    return RemoveEffect{};
  }
  if (auto* creating = std::get_if<CreatingState>(&state)) {
    const CK k = creating->pending.kind;
    // ScanDestroy already ends in a destroy; overwriting it would lose the one-off scan.
    if (k == CK::Destroy || k == CK::ScanDestroy) return RejectEffect{};
    // Queued scans and settings are discarded: Creating(DestroyCreateScan) becomes
    // Creating(Destroy).
    creating->pending = CreatingPending(CK::Destroy);
    return NoopEffect{};
  }
  if (auto* scanning = std::get_if<ScanningState>(&state)) {
    if (scanning->pending.kind == SK::Destroy) return RejectEffect{};
    scanning->pending = ScanningPending(SK::Destroy);
    return NoopEffect{};
  }
  if (auto* destroying = std::get_if<DestroyingState>(&state)) {
    // Nothing already means that the instance goes for good. Any other follow-up is cancelled by
    // the next step, so Destroying(Create) becomes Destroying(Nothing).
    if (destroying->pending.kind == DK::Nothing) return RejectEffect{};
    destroying->pending = DestroyingPending(DK::Nothing);
    return NoopEffect{};
  }
  return invalid_command(state, std::move(event));
}

// Starts the first step of the queued work and hands the rest on as the pending value of the next
// state. DestroyCreateScan, for example, becomes Destroying(CreateScan), then Creating(Scan), then
// Scanning(Nothing), with one call per step.
Effect on_creation_succeeded(State& state) {
  auto* creating = std::get_if<CreatingState>(&state);
  if (creating == nullptr) return invalid_completion(state, OperationCompleted::CreationSucceeded);
  CreatingPending& p = creating->pending;
  switch (p.kind) {
    case CK::Nothing:
      state = IdleState{};
      return NoopEffect{};
    case CK::Scan:
      state = ScanningState{ScanningPending(SK::Nothing)};
      return ExecuteSensorScanEffect{};
    case CK::Destroy:
      state = DestroyingState{DestroyingPending(DK::Nothing)};
      return DestroySensorInstanceEffect{};
    case CK::ScanDestroy:
      state = ScanningState{ScanningPending(SK::Destroy)};
      return ExecuteSensorScanEffect{};
    case CK::DestroySimulate:
      // p lives inside state. The right-hand side is built in full, settings included, before the
      // assignment destroys p.
      state = DestroyingState{DestroyingPending(DK::Simulate, take(p))};
      return DestroySensorInstanceEffect{};
    case CK::DestroySimulateScan:
      state = DestroyingState{DestroyingPending(DK::SimulateScan, take(p))};
      return DestroySensorInstanceEffect{};
    case CK::DestroyCreate:
      state = DestroyingState{DestroyingPending(DK::Create, take(p))};
      return DestroySensorInstanceEffect{};
    case CK::DestroyCreateScan:
      state = DestroyingState{DestroyingPending(DK::CreateScan, take(p))};
      return DestroySensorInstanceEffect{};
  }
  return invalid_completion(state, OperationCompleted::CreationSucceeded);
}

// No plug-in instance exists after a failed creation, so a queued destroy needs no call and the
// queued follow-up happens at once.
Effect on_creation_failed(State& state) {
  auto* creating = std::get_if<CreatingState>(&state);
  if (creating == nullptr) return invalid_completion(state, OperationCompleted::CreationFailed);
  CreatingPending& p = creating->pending;
  switch (p.kind) {
    case CK::Nothing:
    case CK::Scan:
      state = FailedState{FailureKind::creation()};
      // A queued Scan is not tried again; this error is its answer, and the same error is sent
      // when no scan was waiting.
      return EmitErrorEffect{FailureKind::creation()};
    case CK::Destroy:
    case CK::ScanDestroy:
      state = DestroyedState{};
      return RemoveEffect{};
    case CK::DestroySimulate:
      state = FailedState{FailureKind::simulation()};
      return NoopEffect{};
    case CK::DestroySimulateScan:
      state = FailedState{FailureKind::simulation()};
      // The waiting scan is answered with the simulation error, while the case without a scan
      // changes state silently.
      return EmitErrorEffect{FailureKind::simulation()};
    case CK::DestroyCreate: {
      // The settings must leave the pending value before state is assigned, because that
      // assignment destroys p. They are needed afterwards for the effect.
      Settings q = take(p);
      state = CreatingState{CreatingPending(CK::Nothing)};
      return CreateSensorInstanceEffect{std::move(q)};
    }
    case CK::DestroyCreateScan: {
      Settings q = take(p);
      state = CreatingState{CreatingPending(CK::Scan)};
      return CreateSensorInstanceEffect{std::move(q)};
    }
  }
  return invalid_completion(state, OperationCompleted::CreationFailed);
}

// Carries out what was queued behind the destruction. An idle instance given Create(S) reaches
// this point as Destroying(Create(S)), goes on to Creating(Nothing) with S in the effect, and is
// Idle again after CreationSucceeded.
Effect on_destruction_succeeded(State& state) {
  auto* destroying = std::get_if<DestroyingState>(&state);
  if (destroying == nullptr) {
    return invalid_completion(state, OperationCompleted::DestructionSucceeded);
  }
  DestroyingPending& p = destroying->pending;
  switch (p.kind) {
    case DK::Nothing:
      state = DestroyedState{};
      return RemoveEffect{};
    case DK::Create: {
      Settings q = take(p);
      state = CreatingState{CreatingPending(CK::Nothing)};
      return CreateSensorInstanceEffect{std::move(q)};
    }
    case DK::CreateScan: {
      Settings q = take(p);
      // The scan stays queued behind the new creation, since it cannot run before the instance
      // exists.
      state = CreatingState{CreatingPending(CK::Scan)};
      return CreateSensorInstanceEffect{std::move(q)};
    }
    case DK::Simulate:
      state = FailedState{FailureKind::simulation()};
      return NoopEffect{};
    case DK::SimulateScan:
      state = FailedState{FailureKind::simulation()};
      return EmitErrorEffect{FailureKind::simulation()};
  }
  return invalid_completion(state, OperationCompleted::DestructionSucceeded);
}

Effect on_destruction_failed(State& state) {
  if (!std::holds_alternative<DestroyingState>(state)) {
    return invalid_completion(state, OperationCompleted::DestructionFailed);
  }
  // Any queued follow-up is dropped with the old state, and the instance is now a zombie. No error
  // is sent here; the next Scan emits it.
  state = FailedState{FailureKind::destruction()};
  return NoopEffect{};
}

// The queued kinds match those of a finished creation, but no scan can be waiting for this same
// instance, so the outcome is Idle or a destroy call.
Effect on_scan_finished(State& state) {
  auto* scanning = std::get_if<ScanningState>(&state);
  if (scanning == nullptr) return invalid_completion(state, OperationCompleted::ScanFinished);
  ScanningPending& p = scanning->pending;
  switch (p.kind) {
    case SK::Nothing:
      state = IdleState{};
      return NoopEffect{};
    case SK::Destroy:
      state = DestroyingState{DestroyingPending(DK::Nothing)};
      return DestroySensorInstanceEffect{};
    case SK::DestroySimulate:
      state = DestroyingState{DestroyingPending(DK::Simulate, take(p))};
      return DestroySensorInstanceEffect{};
    case SK::DestroySimulateScan:
      state = DestroyingState{DestroyingPending(DK::SimulateScan, take(p))};
      return DestroySensorInstanceEffect{};
    case SK::DestroyCreate:
      state = DestroyingState{DestroyingPending(DK::Create, take(p))};
      return DestroySensorInstanceEffect{};
    case SK::DestroyCreateScan:
      state = DestroyingState{DestroyingPending(DK::CreateScan, take(p))};
      return DestroySensorInstanceEffect{};
  }
  return invalid_completion(state, OperationCompleted::ScanFinished);
}

// Running is the one state in which the completion is expected. CheckFinished during MetaScanning,
// for instance, is recorded as invalid and the job stays. One-shot jobs have no destroy call, so
// they are removed directly.
template <class Running>
Effect on_one_shot_finished(State& state, OperationCompleted completed) {
  if (!std::holds_alternative<Running>(state)) return invalid_completion(state, completed);
  state = DestroyedState{};
  return RemoveEffect{};
}

bool needs_settings(EventKind kind) {
  return kind == EventKind::Create || kind == EventKind::Simulate ||
         kind == EventKind::ScanPaused || kind == EventKind::MetaScan || kind == EventKind::Check;
}

Effect apply(State& state, Event event) {
  // An event built without the settings its kind needs is refused rather than dereferenced.
  if (needs_settings(event.kind) && !event.settings)
    return invalid_command(state, std::move(event));
  // From here on a Create with the simulate flag is a Simulate, also in the record if the state
  // refuses it. This has to come before the switch, because on_create does not look at the flag.
  if (event.kind == EventKind::Create && event.settings && event.settings->is_simulate()) {
    event.kind = EventKind::Simulate;
  }
  switch (event.kind) {
    case EventKind::Create:
      return on_create(state, std::move(event));
    case EventKind::Simulate:
      return on_simulate(state, std::move(event));
    case EventKind::Scan:
      return on_scan(state, std::move(event));
    case EventKind::Destroy:
      return on_destroy(state, std::move(event));
    case EventKind::ScanPaused:
    case EventKind::MetaScan:
    case EventKind::Check:
      // These create instances and are never valid for an existing one.
      return invalid_command(state, std::move(event));
    case EventKind::CreationSucceeded:
      return on_creation_succeeded(state);
    case EventKind::CreationFailed:
      return on_creation_failed(state);
    case EventKind::DestructionSucceeded:
      return on_destruction_succeeded(state);
    case EventKind::DestructionFailed:
      return on_destruction_failed(state);
    case EventKind::ScanFinished:
      return on_scan_finished(state);
    case EventKind::MetaScanFinished:
      return on_one_shot_finished<MetaScanningState>(state, OperationCompleted::MetaScanFinished);
    case EventKind::CheckFinished:
      return on_one_shot_finished<CheckingState>(state, OperationCompleted::CheckFinished);
    case EventKind::Timeout:
      // Whatever ran may still run: the instance is a zombie for good.
      state = FailedState{FailureKind::timeout()};
      // The current state is not checked and queued work is lost. A completion that arrives late,
      // such as CreationSucceeded, no longer finds its state and is recorded as invalid, so it
      // cannot revive the instance.
      return NoopEffect{};
  }
  return invalid_command(state, std::move(event));
}

}  // namespace

// Changes state in place and returns the effect to run; its completion must come back as a further
// event, or the instance stays in its running state. The first trace shows the state as it was
// before the event, so it has to precede apply, which also consumes the event.
Effect on_event(State& state, Event event) {
  constexpr const char* kTarget = "momo_source::instance::state_machine";
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kTarget, "on_event");
  auto entered = span.enter();
  QMK_TRACE(kTarget, debug(state) + " gets " + event.debug());
  Effect effect = apply(state, std::move(event));
  QMK_TRACE(kTarget, "", qmk_logger::display("return", debug(effect)));
  return effect;
}

}  // namespace tarnwick::momo_source::instance
