/*
 * Decides, from an instance's state and one event, the next state and the single effect the caller
 * has to carry out. No plug-in call is made here: a handler names the call in its effect and sets
 * the state that says it is running, and the completion comes back later as another event.
 * Commands arriving during a create, scan or destroy call are folded into one pending value, which
 * the completion handler unpacks. A replacement thus passes through destroy and create, one call
 * at a time. Refused events leave the state as it was.
 */
#include "momo_source/instance/state_machine.h"

#include <utility>

#include "qmk_logger/log.h"

namespace momo_source::instance {

namespace {

using CK = CreatingPendingKind;
using SK = ScanningPendingKind;
using DK = DestroyingPendingKind;

// The state is copied into the record and not changed, so the instance carries on as if the
// command had not come.
Effect invalid_command(const State& state, Event event) {
  return effect::InvalidCommand{InvalidEvent{std::move(event), state}};
}

Effect invalid_completion(const State& state, OperationCompleted completed) {
  return effect::InvalidOperationCompleted{InvalidOperationCompleted{completed, state}};
}

// Settings queued in a pending value; only called for kinds that carry them.
template <class P>
Settings take(P& pending) {
  // The optional is read without a test, so the pending kind must be one for which has_settings()
  // is true. Afterwards the pending value holds moved-from settings and must not be used again.
  return std::move(*pending.settings);
}

// Tells whether a scan is already asked for, so that a later Create or Simulate can keep that wish
// while it replaces the rest of the queue.
bool creating_has_scan(CK k) {
  return k == CK::Scan || k == CK::DestroySimulateScan || k == CK::ScanDestroy ||
         k == CK::DestroyCreateScan;
}

// The scan now running does not count. Scanning(Nothing) followed by Create gives DestroyCreate,
// with no new scan after the replacement.
bool scanning_has_scan(SK k) { return k == SK::DestroySimulateScan || k == SK::DestroyCreateScan; }

bool destroying_has_scan(DK k) { return k == DK::SimulateScan || k == DK::CreateScan; }

// Create(S) without the simulate flag.
Effect on_create(State& state, Event event) {
  // apply() has already refused a Create without settings, so the optional holds a value here.
  Settings s = std::move(*event.settings);
  if (std::holds_alternative<state::Idle>(state)) {
    // A plug-in instance exists and must go before its replacement is made. The new settings wait
    // in the pending value until on_destruction_succeeded() hands them to CreateSensorInstance.
    state = state::Destroying{DestroyingPending(DK::Create, std::move(s))};
    return effect::DestroySensorInstance{};
  }
  if (auto* failed = std::get_if<state::Failed>(&state)) {
    // A zombie must not be called again, so it cannot be replaced. The other failures have no
    // instance to destroy and go straight to creation.
    if (failed->kind.is_zombie()) return effect::Reject{};
    state = state::Creating{CreatingPending(CK::Nothing)};
    return effect::CreateSensorInstance{std::move(s)};
  }
  if (auto* creating = std::get_if<state::Creating>(&state)) {
    // The new kind is worked out from the old one before that is overwritten. Creating(Scan)
    // becomes DestroyCreateScan, while Creating(Destroy) becomes DestroyCreate. Settings queued
    // earlier are dropped, so the latest Create wins.
    const CK next =
        creating_has_scan(creating->pending.kind) ? CK::DestroyCreateScan : CK::DestroyCreate;
    creating->pending = CreatingPending(next, std::move(s));
    return effect::Noop{};
  }
  if (auto* scanning = std::get_if<state::Scanning>(&state)) {
    const SK next =
        scanning_has_scan(scanning->pending.kind) ? SK::DestroyCreateScan : SK::DestroyCreate;
    scanning->pending = ScanningPending(next, std::move(s));
    return effect::Noop{};
  }
  if (auto* destroying = std::get_if<state::Destroying>(&state)) {
    // The destroy call already under way serves the new command as well; only what follows it
    // changes.
    const DK next = destroying_has_scan(destroying->pending.kind) ? DK::CreateScan : DK::Create;
    destroying->pending = DestroyingPending(next, std::move(s));
    return effect::Noop{};
  }
  // The event's settings were moved out at the top, so the event is rebuilt to show them in the
  // record. Destroyed, MetaScanning and Checking end up here.
  return invalid_command(state, Event::create(std::move(s)));
}

// A simulated sensor has no plug-in instance: its resting state is Failed(Simulation), and a scan
// of it is answered with that failure. An existing or coming instance is therefore destroyed, or
// its creation awaited, before that state is entered.
Effect on_simulate(State& state, Event event) {
  if (std::holds_alternative<state::Idle>(state)) {
    state = state::Destroying{DestroyingPending(DK::Simulate, std::move(*event.settings))};
    return effect::DestroySensorInstance{};
  }
  if (auto* failed = std::get_if<state::Failed>(&state)) {
    switch (failed->kind.kind) {
      case FailureKind::Kind::Creation:
        // Nothing has to be destroyed after a failed creation, so the failure is just relabelled
        // and the settings are not kept. From now on a scan reports code 34 instead of 103.
        state = state::Failed{FailureKind::simulation()};
        return effect::Noop{};
      case FailureKind::Kind::Simulation:
        return effect::Noop{};
      case FailureKind::Kind::MissingCapabilities:
      case FailureKind::Kind::Destruction:
      case FailureKind::Kind::Timeout:
        return effect::Reject{};
    }
  }
  if (auto* creating = std::get_if<state::Creating>(&state)) {
    const CK next =
        creating_has_scan(creating->pending.kind) ? CK::DestroySimulateScan : CK::DestroySimulate;
    creating->pending = CreatingPending(next, std::move(*event.settings));
    return effect::Noop{};
  }
  if (auto* scanning = std::get_if<state::Scanning>(&state)) {
    const SK next =
        scanning_has_scan(scanning->pending.kind) ? SK::DestroySimulateScan : SK::DestroySimulate;
    scanning->pending = ScanningPending(next, std::move(*event.settings));
    return effect::Noop{};
  }
  if (auto* destroying = std::get_if<state::Destroying>(&state)) {
    const DK next = destroying_has_scan(destroying->pending.kind) ? DK::SimulateScan : DK::Simulate;
    destroying->pending = DestroyingPending(next, std::move(*event.settings));
    return effect::Noop{};
  }
  // The settings are still in the event, since each branch that moves them out has returned.
  return invalid_command(state, std::move(event));
}

Effect on_scan(State& state, Event event) {
  if (std::holds_alternative<state::Idle>(state)) {
    state = state::Scanning{ScanningPending(SK::Nothing)};
    return effect::ExecuteSensorScan{};
  }
  if (auto* failed = std::get_if<state::Failed>(&state)) {
    // The failure is reported again for each scan request and the state stays as it is. This holds
    // for zombies too, as no plug-in call is involved.
    return effect::EmitError{failed->kind};
  }
  if (auto* creating = std::get_if<state::Creating>(&state)) {
    CreatingPending& p = creating->pending;
    switch (p.kind) {
      case CK::Nothing:
        p = CreatingPending(CK::Scan);
        return effect::Noop{};
      case CK::DestroySimulate:
      case CK::DestroySimulateScan:
        // Only the kind changes, so the queued settings stay in place. Assigning a fresh pending
        // value would lose them.
        p.kind = CK::DestroySimulateScan;
        return effect::Noop{};
      case CK::DestroyCreate:
        p.kind = CK::DestroyCreateScan;
        return effect::Noop{};
      // Either a scan is queued already or the instance is due to be destroyed with no successor.
      // From Creating(Nothing), a first Scan gives Creating(Scan) and a second one is rejected.
      case CK::Scan:
      case CK::Destroy:
      case CK::ScanDestroy:
      case CK::DestroyCreateScan:
        return effect::Reject{};
    }
  }
  if (auto* scanning = std::get_if<state::Scanning>(&state)) {
    ScanningPending& p = scanning->pending;
    switch (p.kind) {
      case SK::DestroySimulate:
      case SK::DestroySimulateScan:
        p.kind = SK::DestroySimulateScan;
        return effect::Noop{};
      case SK::DestroyCreate:
        p.kind = SK::DestroyCreateScan;
        return effect::Noop{};
      // With nothing queued a scan is already running, and a second one is not lined up behind it.
      case SK::Nothing:
      case SK::Destroy:
      case SK::DestroyCreateScan:
        return effect::Reject{};
    }
  }
  if (auto* destroying = std::get_if<state::Destroying>(&state)) {
    DestroyingPending& p = destroying->pending;
    switch (p.kind) {
      case DK::Create:
        p.kind = DK::CreateScan;
        return effect::Noop{};
      case DK::Simulate:
      case DK::SimulateScan:
        p.kind = DK::SimulateScan;
        return effect::Noop{};
      // With nothing queued no instance will be left to scan once the destroy call ends.
      case DK::Nothing:
      case DK::CreateScan:
        return effect::Reject{};
    }
  }
  return invalid_command(state, std::move(event));
}

Effect on_destroy(State& state, Event event) {
  if (std::holds_alternative<state::Idle>(state)) {
    state = state::Destroying{DestroyingPending(DK::Nothing)};
    return effect::DestroySensorInstance{};
  }
  if (auto* failed = std::get_if<state::Failed>(&state)) {
    if (failed->kind.is_zombie()) return effect::Reject{};
    // No plug-in instance is left behind by these failures, so the entry can go without a destroy
    // call.
    state = state::Destroyed{};
    return effect::Remove{};
  }
  if (auto* creating = std::get_if<state::Creating>(&state)) {
    const CK k = creating->pending.kind;
    if (k == CK::Destroy || k == CK::ScanDestroy) return effect::Reject{};
    // Replaces all queued work: a waiting scan or replacement is cancelled, and its settings go
    // with it. The destroy call itself has to wait until the creation completes.
    creating->pending = CreatingPending(CK::Destroy);
    return effect::Noop{};
  }
  if (auto* scanning = std::get_if<state::Scanning>(&state)) {
    if (scanning->pending.kind == SK::Destroy) return effect::Reject{};
    scanning->pending = ScanningPending(SK::Destroy);
    return effect::Noop{};
  }
  if (auto* destroying = std::get_if<state::Destroying>(&state)) {
    // Nothing queued means a plain destroy is already running, so this command is redundant.
    // Otherwise clearing the queue calls off the successor, and the running call ends in Remove
    // instead of a new creation.
    if (destroying->pending.kind == DK::Nothing) return effect::Reject{};
    destroying->pending = DestroyingPending(DK::Nothing);
    return effect::Noop{};
  }
  return invalid_command(state, std::move(event));
}

// Starts the queued work on the new plug-in instance. Whatever begins with a destroy makes that
// call first and passes the remainder on, as in DestroyCreateScan to Destroying(CreateScan).
Effect on_creation_succeeded(State& state) {
  auto* creating = std::get_if<state::Creating>(&state);
  if (creating == nullptr) return invalid_completion(state, OperationCompleted::CreationSucceeded);
  CreatingPending& p = creating->pending;
  switch (p.kind) {
    case CK::Nothing:
      state = state::Idle{};
      return effect::Noop{};
    case CK::Scan:
      state = state::Scanning{ScanningPending(SK::Nothing)};
      return effect::ExecuteSensorScan{};
    case CK::Destroy:
      state = state::Destroying{DestroyingPending(DK::Nothing)};
      return effect::DestroySensorInstance{};
    case CK::ScanDestroy:
      // The scan runs first and the destroy stays queued behind it, for on_scan_finished() to
      // start.
      state = state::Scanning{ScanningPending(SK::Destroy)};
      return effect::ExecuteSensorScan{};
    case CK::DestroySimulate:
      // The pending value lives inside the state. The new state is built in full, settings
      // included, before the assignment replaces the old one.
      state = state::Destroying{DestroyingPending(DK::Simulate, take(p))};
      return effect::DestroySensorInstance{};
    case CK::DestroySimulateScan:
      state = state::Destroying{DestroyingPending(DK::SimulateScan, take(p))};
      return effect::DestroySensorInstance{};
    case CK::DestroyCreate:
      state = state::Destroying{DestroyingPending(DK::Create, take(p))};
      return effect::DestroySensorInstance{};
    case CK::DestroyCreateScan:
      state = state::Destroying{DestroyingPending(DK::CreateScan, take(p))};
      return effect::DestroySensorInstance{};
  }
  return invalid_completion(state, OperationCompleted::CreationSucceeded);
}

// No plug-in instance exists after a failed creation, so a queued destroy needs no call and the
// queued follow-up happens at once.
Effect on_creation_failed(State& state) {
  auto* creating = std::get_if<state::Creating>(&state);
  if (creating == nullptr) return invalid_completion(state, OperationCompleted::CreationFailed);
  CreatingPending& p = creating->pending;
  switch (p.kind) {
    case CK::Nothing:
    case CK::Scan:
      state = state::Failed{FailureKind::creation()};
      // The error goes out whether or not a scan was waiting, and a waiting scan is dropped.
      return effect::EmitError{FailureKind::creation()};
    case CK::Destroy:
    case CK::ScanDestroy:
      state = state::Destroyed{};
      return effect::Remove{};
    case CK::DestroySimulate:
      state = state::Failed{FailureKind::simulation()};
      return effect::Noop{};
    case CK::DestroySimulateScan:
      state = state::Failed{FailureKind::simulation()};
      // The queued scan is answered with the simulation failure; without one, as in the case
      // above, no message is sent.
      return effect::EmitError{FailureKind::simulation()};
    case CK::DestroyCreate: {
      // The settings are needed after the state has been replaced, so they are moved to a local
      // first. Assigning the state destroys the pending value that p refers to.
      Settings q = take(p);
      state = state::Creating{CreatingPending(CK::Nothing)};
      return effect::CreateSensorInstance{std::move(q)};
    }
    case CK::DestroyCreateScan: {
      Settings q = take(p);
      state = state::Creating{CreatingPending(CK::Scan)};
      return effect::CreateSensorInstance{std::move(q)};
    }
  }
  return invalid_completion(state, OperationCompleted::CreationFailed);
}

// Moves on to what was queued behind the destroy call. With a Create and a Scan received while
// scanning, the path is Scanning(DestroyCreateScan), Destroying(CreateScan), Creating(Scan) and
// then Scanning(Nothing).
Effect on_destruction_succeeded(State& state) {
  auto* destroying = std::get_if<state::Destroying>(&state);
  if (destroying == nullptr) {
    return invalid_completion(state, OperationCompleted::DestructionSucceeded);
  }
  DestroyingPending& p = destroying->pending;
  switch (p.kind) {
    case DK::Nothing:
      state = state::Destroyed{};
      return effect::Remove{};
    case DK::Create: {
      Settings q = take(p);
      state = state::Creating{CreatingPending(CK::Nothing)};
      return effect::CreateSensorInstance{std::move(q)};
    }
    case DK::CreateScan: {
      Settings q = take(p);
      state = state::Creating{CreatingPending(CK::Scan)};
      return effect::CreateSensorInstance{std::move(q)};
    }
    case DK::Simulate:
      state = state::Failed{FailureKind::simulation()};
      return effect::Noop{};
    case DK::SimulateScan:
      state = state::Failed{FailureKind::simulation()};
      return effect::EmitError{FailureKind::simulation()};
  }
  return invalid_completion(state, OperationCompleted::DestructionSucceeded);
}

// The plug-in may still hold the instance, so queued work is dropped along with its settings and
// the state becomes a zombie. No error is sent at this point; a later Scan reports it.
Effect on_destruction_failed(State& state) {
  if (!std::holds_alternative<state::Destroying>(state)) {
    return invalid_completion(state, OperationCompleted::DestructionFailed);
  }
  state = state::Failed{FailureKind::destruction()};
  return effect::Noop{};
}

// Unlike a finished creation, no queued kind starts another scan directly. One that asks for a
// scan gets it only after the instance has been destroyed and replaced or simulated.
Effect on_scan_finished(State& state) {
  auto* scanning = std::get_if<state::Scanning>(&state);
  if (scanning == nullptr) return invalid_completion(state, OperationCompleted::ScanFinished);
  ScanningPending& p = scanning->pending;
  switch (p.kind) {
    case SK::Nothing:
      state = state::Idle{};
      return effect::Noop{};
    case SK::Destroy:
      state = state::Destroying{DestroyingPending(DK::Nothing)};
      return effect::DestroySensorInstance{};
    case SK::DestroySimulate:
      state = state::Destroying{DestroyingPending(DK::Simulate, take(p))};
      return effect::DestroySensorInstance{};
    case SK::DestroySimulateScan:
      state = state::Destroying{DestroyingPending(DK::SimulateScan, take(p))};
      return effect::DestroySensorInstance{};
    case SK::DestroyCreate:
      state = state::Destroying{DestroyingPending(DK::Create, take(p))};
      return effect::DestroySensorInstance{};
    case SK::DestroyCreateScan:
      state = state::Destroying{DestroyingPending(DK::CreateScan, take(p))};
      return effect::DestroySensorInstance{};
  }
  return invalid_completion(state, OperationCompleted::ScanFinished);
}

// Meta scans and checks have no queue and no idle phase: once the call ends, the instance leaves
// the table. Running is the state the completion must find.
template <class Running>
Effect on_one_shot_finished(State& state, OperationCompleted completed) {
  if (!std::holds_alternative<Running>(state)) return invalid_completion(state, completed);
  state = state::Destroyed{};
  return effect::Remove{};
}

// Has to cover each kind whose handler dereferences the settings, which are Create and Simulate.
// The other three are refused later in any case.
bool needs_settings(EventKind kind) {
  return kind == EventKind::Create || kind == EventKind::Simulate ||
         kind == EventKind::ScanPaused || kind == EventKind::MetaScan || kind == EventKind::Check;
}

Effect apply(State& state, Event event) {
  // An event built without the settings its kind needs is refused rather than dereferenced.
  if (needs_settings(event.kind) && !event.settings)
    return invalid_command(state, std::move(event));
  // A Create with the simulate flag is handled as Simulate, so a refusal records it under that
  // name. This must come before the switch, because on_create() does not look at the flag.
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
      return on_one_shot_finished<state::MetaScanning>(state, OperationCompleted::MetaScanFinished);
    case EventKind::CheckFinished:
      return on_one_shot_finished<state::Checking>(state, OperationCompleted::CheckFinished);
    case EventKind::Timeout:
      // Whatever ran may still run: the instance is a zombie for good.
      state = state::Failed{FailureKind::timeout()};
      // Accepted in each state, and queued work is lost. If the call does end later, its
      // completion finds Failed and comes out as InvalidOperationCompleted, so the zombie is not
      // revived.
      return effect::Noop{};
  }
  return invalid_command(state, std::move(event));
}

}  // namespace

Effect on_event(State& state, Event event) {
  constexpr const char* kTarget = "momo_source::instance::state_machine";
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kTarget, "on_event");
  auto entered = span.enter();
  // Logged before apply(), which changes the state and takes the event over; afterwards neither
  // could be shown as it arrived.
  QMK_TRACE(kTarget, debug(state) + " gets " + event.debug());
  Effect effect = apply(state, std::move(event));
  QMK_TRACE(kTarget, "", qmk_logger::display("return", debug(effect)));
  return effect;
}

}  // namespace momo_source::instance
