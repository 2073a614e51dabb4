#include "momo_source/instance/state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protobuf_messages/next.h"

namespace tarnwick::momo_source::instance {
namespace {

using momo::Capability;
using momo::CapabilitySet;

// Settings named after the role they play in the tables: "q" is queued in a state, "S" arrives
// with the event.
Settings settings_named(std::string_view name, bool simulate = false) {
  autogen::next::SensorDataMessage message;
  message.set_name(std::string(name));
  (*message.mutable_settings())["sensorkind"] = "acme.ping.ping";
  // The key is left out, not set to some false value, when no simulation is wanted. With it,
  // Event::create is handled by the Simulate rows.
  if (simulate) (*message.mutable_settings())["simulate"] = "1";
  return Settings::from_decrypted(std::move(message));
}

// Absent settings give an empty string, so the callers can append the result unconditionally:
// Creating with Nothing becomes "Creating(Nothing)", while DestroyCreate with settings named q
// becomes "Creating(DestroyCreate(q))".
std::string settings_shape(const std::optional<Settings>& s) {
  return s ? "(" + s->message().name() + ")" : "";
}

// The state in the notation of the transition tables, settings shown by their name.
std::string shape(const State& state) {
  struct V {
    std::string operator()(const IdleState&) const { return "Idle"; }
    std::string operator()(const FailedState& s) const {
      if (s.kind.kind == FailureKind::Kind::MissingCapabilities) {
        return "Failed(MissingCapabilities)";
      }
      return "Failed(" + s.kind.debug() + ")";
    }
    std::string operator()(const CreatingState& s) const {
      return std::string("Creating(") + name(s.pending.kind) + settings_shape(s.pending.settings) +
             ")";
    }
    std::string operator()(const ScanningState& s) const {
      return std::string("Scanning(") + name(s.pending.kind) + settings_shape(s.pending.settings) +
             ")";
    }
    std::string operator()(const DestroyingState& s) const {
      return std::string("Destroying(") + name(s.pending.kind) +
             settings_shape(s.pending.settings) + ")";
    }
    std::string operator()(const DestroyedState&) const { return "Destroyed"; }
    std::string operator()(const MetaScanningState&) const { return "MetaScanning"; }
    std::string operator()(const CheckingState&) const { return "Checking"; }
  };
  return std::visit(V{}, state);
}

struct EffectShape {
  std::string operator()(const InvalidCommandEffect&) const { return "IC"; }
  std::string operator()(const InvalidOperationCompletedEffect&) const { return "IOC"; }
  std::string operator()(const EmitErrorEffect& e) const {
    if (e.kind.kind == FailureKind::Kind::MissingCapabilities) {
      return "EmitError(MissingCapabilities)";
    }
    return "EmitError(" + e.kind.debug() + ")";
  }
  std::string operator()(const CreateSensorInstanceEffect& e) const {
    return "CreateSensorInstance(" + e.settings.message().name() + ")";
  }
  std::string operator()(const ExecuteMetaScanEffect& e) const {
    return "ExecuteMetaScan(" + e.settings.message().name() + ")";
  }
  std::string operator()(const ExecuteCheckEffect& e) const {
    return "ExecuteCheck(" + e.settings.message().name() + ")";
  }
  template <class E>
  std::string operator()(const E& e) const {
    return name(Effect(e));
  }
};

std::string shape(const Effect& effect) { return std::visit(EffectShape{}, effect); }

const CapabilitySet kPersistent{Capability::PersistentData};

// Every state an instance can be in, each with "q" as its queued settings where it has any.
std::vector<State> all_states() {
  std::vector<State> out;
  out.emplace_back(IdleState{});
  for (FailureKind k :
       {FailureKind::creation(), FailureKind::missing_capabilities(kPersistent),
        FailureKind::destruction(), FailureKind::timeout(), FailureKind::simulation()}) {
    out.emplace_back(FailedState{k});
  }
  for (int i = 0; i <= static_cast<int>(CreatingPendingKind::DestroyCreateScan); ++i) {
    auto k = static_cast<CreatingPendingKind>(i);
    out.emplace_back(CreatingState{has_settings(k) ? CreatingPending(k, settings_named("q"))
                                                   : CreatingPending(k)});
  }
  for (int i = 0; i <= static_cast<int>(ScanningPendingKind::DestroyCreateScan); ++i) {
    auto k = static_cast<ScanningPendingKind>(i);
    out.emplace_back(ScanningState{has_settings(k) ? ScanningPending(k, settings_named("q"))
                                                   : ScanningPending(k)});
  }
  for (int i = 0; i <= static_cast<int>(DestroyingPendingKind::CreateScan); ++i) {
    auto k = static_cast<DestroyingPendingKind>(i);
    out.emplace_back(DestroyingState{has_settings(k) ? DestroyingPending(k, settings_named("q"))
                                                     : DestroyingPending(k)});
  }
  out.emplace_back(DestroyedState{});
  out.emplace_back(MetaScanningState{});
  out.emplace_back(CheckingState{});
  return out;
}

// The events of the tables. "Create(S)" has no simulate flag; "CreateSim(S)" has it and is
// therefore handled as Simulate(S).
const std::vector<std::string> kEvents = {
    "Create(S)",         "CreateSim(S)",     "Simulate(S)",          "Scan",
    "Destroy",           "ScanPaused(S)",    "MetaScan(S)",          "Check(S)",
    "CreationSucceeded", "CreationFailed",   "DestructionSucceeded", "DestructionFailed",
    "ScanFinished",      "MetaScanFinished", "CheckFinished",        "Timeout",
};

Event make_event(std::string_view e) {
  if (e == "Create(S)") return Event::create(settings_named("S"));
  if (e == "CreateSim(S)") return Event::create(settings_named("S", true));
  if (e == "Simulate(S)") return Event::simulate(settings_named("S", true));
  if (e == "Scan") return Event::scan();
  if (e == "Destroy") return Event::destroy();
  if (e == "ScanPaused(S)") return Event::scan_paused(settings_named("S"));
  if (e == "MetaScan(S)") return Event::meta_scan(settings_named("S"));
  if (e == "Check(S)") return Event::check(settings_named("S"));
  // Completion events are found by their own name() text, so the entries in kEvents must be
  // spelled exactly like it. Timeout has to remain the last enumerator for the loop to reach them
  // all.
  for (int i = 0; i <= static_cast<int>(OperationCompleted::Timeout); ++i) {
    auto c = static_cast<OperationCompleted>(i);
    if (e == name(c)) return Event::completed(c);
  }
  // ADD_FAILURE records the failure without returning, which is what a function with a return
  // value needs; the scan event below merely gives the caller something valid.
  ADD_FAILURE() << "unknown event " << e;
  return Event::scan();
}

// One row of a transition table. `states` lists states separated by "|"; "Kind(*)" stands for
// every state of that kind not matched by a more precise row of the same event, "*" for every
// state not matched otherwise. A new state of "keep" leaves the state as it was. "IC" and "IOC"
// always keep the state and carry a copy of it.
struct Row {
  // Must equal an entry of kEvents. With any other spelling the row is never looked up and the
  // unused-row check at the end of the main test fails.
  std::string event;
  std::string states;
  std::string new_state;
  std::string effect;
};

// The transition tables of the instance state machine, row by row. The simulate rule maps
// CreateSim(S) onto the Simulate(S) rows, so both event names share those rows.
std::vector<Row> table() {
  std::vector<Row> rows;
  auto add = [&](std::string event, std::string states, std::string new_state, std::string eff) {
    rows.push_back({std::move(event), std::move(states), std::move(new_state), std::move(eff)});
  };

  // Create(S), simulate flag not set.
  add("Create(S)", "Idle", "Destroying(Create(S))", "DestroySensorInstance");
  // After these failures creation starts at once, whereas Idle must first destroy the existing
  // instance and keeps S queued meanwhile.
  add("Create(S)", "Failed(Creation)|Failed(MissingCapabilities)|Failed(Simulation)",
      "Creating(Nothing)", "CreateSensorInstance(S)");
  // These two failures are final: no command leads out of them.
  add("Create(S)", "Failed(Destruction)|Failed(Timeout)", "keep", "Reject");
  // A scan that was already queued survives the new Create, and S replaces any older settings.
  // Creating(DestroyCreateScan(q)) becomes Creating(DestroyCreateScan(S)), while Creating(Destroy)
  // falls to the wildcard row below and becomes Creating(DestroyCreate(S)).
  add("Create(S)",
      "Creating(Scan)|Creating(DestroySimulateScan(q))|Creating(ScanDestroy)|"
      "Creating(DestroyCreateScan(q))",
      "Creating(DestroyCreateScan(S))", "Noop");
  add("Create(S)", "Creating(*)", "Creating(DestroyCreate(S))", "Noop");
  add("Create(S)", "Scanning(DestroySimulateScan(q))|Scanning(DestroyCreateScan(q))",
      "Scanning(DestroyCreateScan(S))", "Noop");
  // Scanning(Nothing) belongs here: the running scan is not counted as a queued one, so no rescan
  // follows the recreation.
  add("Create(S)", "Scanning(*)", "Scanning(DestroyCreate(S))", "Noop");
  // Destruction is already under way, so the effect is Noop and only the follow-up changes, with S
  // taking the place of q.
  add("Create(S)", "Destroying(SimulateScan(q))|Destroying(CreateScan(q))",
      "Destroying(CreateScan(S))", "Noop");
  add("Create(S)", "Destroying(*)", "Destroying(Create(S))", "Noop");
  add("Create(S)", "Destroyed|MetaScanning|Checking", "keep", "IC");

  // Simulate(S), and Create(S) with the simulate flag.
  for (std::string ev : {"Simulate(S)", "CreateSim(S)"}) {
    add(ev, "Idle", "Destroying(Simulate(S))", "DestroySensorInstance");
    // The failed creation left nothing to destroy, so the simulated failure takes over directly
    // without a plugin call.
    add(ev, "Failed(Creation)", "Failed(Simulation)", "Noop");
    add(ev, "Failed(Simulation)", "keep", "Noop");
    // MissingCapabilities differs from the Create(S) rows here: a real create may retry from it, a
    // simulated one is rejected.
    add(ev, "Failed(MissingCapabilities)|Failed(Destruction)|Failed(Timeout)", "keep", "Reject");
    add(ev,
        "Creating(Scan)|Creating(DestroySimulateScan(q))|Creating(ScanDestroy)|"
        "Creating(DestroyCreateScan(q))",
        "Creating(DestroySimulateScan(S))", "Noop");
    add(ev, "Creating(*)", "Creating(DestroySimulate(S))", "Noop");
    add(ev, "Scanning(DestroySimulateScan(q))|Scanning(DestroyCreateScan(q))",
        "Scanning(DestroySimulateScan(S))", "Noop");
    add(ev, "Scanning(*)", "Scanning(DestroySimulate(S))", "Noop");
    add(ev, "Destroying(SimulateScan(q))|Destroying(CreateScan(q))", "Destroying(SimulateScan(S))",
        "Noop");
    add(ev, "Destroying(*)", "Destroying(Simulate(S))", "Noop");
    add(ev, "Destroyed|MetaScanning|Checking", "keep", "IC");
  }

  // Scan.
  add("Scan", "Idle", "Scanning(Nothing)", "ExecuteSensorScan");
  // The state is kept, so each further scan reports the stored failure again.
  add("Scan", "Failed(Creation)", "keep", "EmitError(Creation)");
  add("Scan", "Failed(MissingCapabilities)", "keep", "EmitError(MissingCapabilities)");
  add("Scan", "Failed(Destruction)", "keep", "EmitError(Destruction)");
  add("Scan", "Failed(Timeout)", "keep", "EmitError(Timeout)");
  add("Scan", "Failed(Simulation)", "keep", "EmitError(Simulation)");
  // The scan waits in the pending part until creation ends; CreationSucceeded then starts it.
  add("Scan", "Creating(Nothing)", "Creating(Scan)", "Noop");
  // With a simulation queued, a repeated scan is accepted as Noop. The other kinds that already
  // hold a scan reject the second one in the row further down.
  add("Scan", "Creating(DestroySimulate(q))|Creating(DestroySimulateScan(q))",
      "Creating(DestroySimulateScan(q))", "Noop");
  add("Scan", "Creating(DestroyCreate(q))", "Creating(DestroyCreateScan(q))", "Noop");
  add("Scan",
      "Creating(Scan)|Creating(Destroy)|Creating(ScanDestroy)|Creating(DestroyCreateScan(q))",
      "keep", "Reject");
  add("Scan", "Scanning(DestroySimulate(q))|Scanning(DestroySimulateScan(q))",
      "Scanning(DestroySimulateScan(q))", "Noop");
  add("Scan", "Scanning(DestroyCreate(q))", "Scanning(DestroyCreateScan(q))", "Noop");
  // A scan that is already running is not queued a second time.
  add("Scan", "Scanning(Nothing)|Scanning(Destroy)|Scanning(DestroyCreateScan(q))", "keep",
      "Reject");
  add("Scan", "Destroying(Create(q))", "Destroying(CreateScan(q))", "Noop");
  add("Scan", "Destroying(Simulate(q))|Destroying(SimulateScan(q))", "Destroying(SimulateScan(q))",
      "Noop");
  // Destroying(Nothing) has no successor instance that could serve the scan, and CreateScan
  // already holds one.
  add("Scan", "Destroying(Nothing)|Destroying(CreateScan(q))", "keep", "Reject");
  add("Scan", "Destroyed|MetaScanning|Checking", "keep", "IC");

  // Destroy.
  add("Destroy", "Idle", "Destroying(Nothing)", "DestroySensorInstance");
  // No plugin instance is left to destroy after these failures, so the record is removed at once.
  add("Destroy", "Failed(Creation)|Failed(MissingCapabilities)|Failed(Simulation)", "Destroyed",
      "Remove");
  add("Destroy", "Failed(Destruction)|Failed(Timeout)", "keep", "Reject");
  add("Destroy", "Creating(Destroy)|Creating(ScanDestroy)", "keep", "Reject");
  // Destroy overrides whatever was queued: Creating(Scan) loses its scan and
  // Creating(DestroyCreate(q)) loses q. The plugin call waits until creation has finished, hence
  // Noop.
  add("Destroy", "Creating(*)", "Creating(Destroy)", "Noop");
  add("Destroy", "Scanning(Destroy)", "keep", "Reject");
  add("Destroy", "Scanning(*)", "Scanning(Destroy)", "Noop");
  add("Destroy", "Destroying(Nothing)", "keep", "Reject");
  // Cancels the queued follow-up while the running destruction goes on, so Destroying(Create(q))
  // ends in Destroyed instead of creating q.
  add("Destroy", "Destroying(*)", "Destroying(Nothing)", "Noop");
  add("Destroy", "Destroyed|MetaScanning|Checking", "keep", "IC");

  // Commands that only ever create instances.
  for (std::string ev : {"ScanPaused(S)", "MetaScan(S)", "Check(S)"}) add(ev, "*", "keep", "IC");

  // The success rows work off the pending part one step at a time. Creating(DestroyCreate(q))
  // first destroys the instance just created, moves to Destroying(Create(q)), and creates q once
  // DestructionSucceeded arrives.
  add("CreationSucceeded", "Creating(Nothing)", "Idle", "Noop");
  add("CreationSucceeded", "Creating(Scan)", "Scanning(Nothing)", "ExecuteSensorScan");
  add("CreationSucceeded", "Creating(Destroy)", "Destroying(Nothing)", "DestroySensorInstance");
  add("CreationSucceeded", "Creating(ScanDestroy)", "Scanning(Destroy)", "ExecuteSensorScan");
  add("CreationSucceeded", "Creating(DestroySimulate(q))", "Destroying(Simulate(q))",
      "DestroySensorInstance");
  add("CreationSucceeded", "Creating(DestroySimulateScan(q))", "Destroying(SimulateScan(q))",
      "DestroySensorInstance");
  add("CreationSucceeded", "Creating(DestroyCreate(q))", "Destroying(Create(q))",
      "DestroySensorInstance");
  add("CreationSucceeded", "Creating(DestroyCreateScan(q))", "Destroying(CreateScan(q))",
      "DestroySensorInstance");
  add("CreationSucceeded", "*", "keep", "IOC");

  // Both cases report the error immediately; the queued scan is dropped along with the failed
  // creation.
  add("CreationFailed", "Creating(Nothing)|Creating(Scan)", "Failed(Creation)",
      "EmitError(Creation)");
  add("CreationFailed", "Creating(Destroy)|Creating(ScanDestroy)", "Destroyed", "Remove");
  // Without a waiting scan the simulated error stays silent until the next Scan asks for it. The
  // row below has a scan waiting and emits the error straight away.
  add("CreationFailed", "Creating(DestroySimulate(q))", "Failed(Simulation)", "Noop");
  add("CreationFailed", "Creating(DestroySimulateScan(q))", "Failed(Simulation)",
      "EmitError(Simulation)");
  // There is no instance to destroy after a failed creation, so the destroy step is skipped and q
  // is created directly.
  add("CreationFailed", "Creating(DestroyCreate(q))", "Creating(Nothing)",
      "CreateSensorInstance(q)");
  add("CreationFailed", "Creating(DestroyCreateScan(q))", "Creating(Scan)",
      "CreateSensorInstance(q)");
  add("CreationFailed", "*", "keep", "IOC");

  // The follow-up decides what comes after destruction: nothing removes the record, Create and
  // CreateScan start a new instance with q, and the simulate kinds end in Failed(Simulation).
  add("DestructionSucceeded", "Destroying(Nothing)", "Destroyed", "Remove");
  add("DestructionSucceeded", "Destroying(Create(q))", "Creating(Nothing)",
      "CreateSensorInstance(q)");
  add("DestructionSucceeded", "Destroying(CreateScan(q))", "Creating(Scan)",
      "CreateSensorInstance(q)");
  add("DestructionSucceeded", "Destroying(Simulate(q))", "Failed(Simulation)", "Noop");
  add("DestructionSucceeded", "Destroying(SimulateScan(q))", "Failed(Simulation)",
      "EmitError(Simulation)");
  add("DestructionSucceeded", "*", "keep", "IOC");

  // Whatever was queued is lost, settings included. The effect is Noop, so the failure surfaces
  // when a later Scan emits it.
  add("DestructionFailed", "Destroying(*)", "Failed(Destruction)", "Noop");
  add("DestructionFailed", "*", "keep", "IOC");

  add("ScanFinished", "Scanning(Nothing)", "Idle", "Noop");
  add("ScanFinished", "Scanning(Destroy)", "Destroying(Nothing)", "DestroySensorInstance");
  add("ScanFinished", "Scanning(DestroySimulate(q))", "Destroying(Simulate(q))",
      "DestroySensorInstance");
  add("ScanFinished", "Scanning(DestroySimulateScan(q))", "Destroying(SimulateScan(q))",
      "DestroySensorInstance");
  add("ScanFinished", "Scanning(DestroyCreate(q))", "Destroying(Create(q))",
      "DestroySensorInstance");
  add("ScanFinished", "Scanning(DestroyCreateScan(q))", "Destroying(CreateScan(q))",
      "DestroySensorInstance");
  add("ScanFinished", "*", "keep", "IOC");

  add("MetaScanFinished", "MetaScanning", "Destroyed", "Remove");
  add("MetaScanFinished", "*", "keep", "IOC");
  add("CheckFinished", "Checking", "Destroyed", "Remove");
  add("CheckFinished", "*", "keep", "IOC");

  // Applies to all states, Idle, Destroyed and existing failures included: Failed(Creation)
  // becomes Failed(Timeout).
  add("Timeout", "*", "Failed(Timeout)", "Noop");
  return rows;
}

// Splits at each bar and always returns at least one item; a list without a bar comes back whole.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = list.find('|', start);
    // For the last item bar is npos, and npos - start still exceeds what remains, so substr stops
    // at the end. "A|B" gives substr(0, 1) = "A", then start = 2 and "B".
    out.push_back(list.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// "Creating(DestroyCreate(q))" gives "Creating". "Idle" has no parenthesis, so find returns npos
// and the whole text is returned.
std::string kind_of(const std::string& state_shape) {
  return state_shape.substr(0, state_shape.find('('));
}

// The row of `event` that governs `state_shape`: an exact row first, then "Kind(*)", then "*".
const Row* find_row(const std::vector<Row>& rows, const std::string& event,
                    const std::string& state_shape) {
  // Wildcard matches are only remembered while the scan goes on, because an exact row may still
  // follow. The returned pointer refers into the caller's vector, which must outlive it and stay
  // unchanged.
  const Row* by_kind = nullptr;
  const Row* any = nullptr;
  for (const Row& row : rows) {
    if (row.event != event) continue;
    for (const std::string& s : split(row.states)) {
      // Returning here makes exact rows win wherever they stand. For Create(S) on "Creating(Scan)"
      // the exact row is found, although "Creating(*)" would match too.
      if (s == state_shape) return &row;
      if (s == kind_of(state_shape) + "(*)") by_kind = &row;
      if (s == "*") any = &row;
    }
  }
  // Null means that no row covers the pair, which the main test treats as a fatal failure.
  return by_kind != nullptr ? by_kind : any;
}

// Text counterpart of is_zombie. The main test uses this one on the state before the event and
// is_zombie on the state after it, so the two must agree on these kinds.
bool is_zombie_shape(const std::string& s) {
  return s == "Failed(Destruction)" || s == "Failed(Timeout)";
}

// Every state x event pair: the table governs it, the outcome matches its row, and the machine's
// invariants hold.
TEST(StateMachine, EveryStateAndEventFollowsItsRow) {
  const std::vector<Row> rows = table();
  std::set<const Row*> used;
  std::size_t pairs = 0;
  for (const State& initial : all_states()) {
    const std::string before = shape(initial);
    for (const std::string& event_name : kEvents) {
      SCOPED_TRACE(before + " gets " + event_name);
      const Row* row = find_row(rows, event_name, before);
      ASSERT_NE(row, nullptr) << "no table row";
      used.insert(row);

      State state = initial;
      Event event = make_event(event_name);
      const std::string event_debug = event.debug();
      Effect effect;
      ASSERT_NO_THROW(effect = on_event(state, std::move(event)));
      ++pairs;

      const std::string expected_state = row->new_state == "keep" ? before : row->new_state;
      EXPECT_EQ(shape(state), expected_state);
      EXPECT_EQ(shape(effect), row->effect);

      if (is_zombie_shape(before)) {
        EXPECT_FALSE(is_plugin_call(effect)) << "a zombie got " << debug(effect);
        EXPECT_TRUE(is_zombie(state)) << "a zombie stopped being one";
      }
      if (event_name == "Timeout") {
        EXPECT_TRUE(is_zombie(state));
      }
      if (const auto* ic = std::get_if<InvalidCommandEffect>(&effect)) {
        EXPECT_EQ(shape(ic->record.state), before);
        // The rejected command travels with its settings.
        std::string expected_command = event_debug;
        if (event_name == "CreateSim(S)") {
          expected_command.replace(0, std::string_view("Create").size(), "Simulate");
        }
        EXPECT_EQ(ic->record.command.debug(), expected_command);
      }
      if (const auto* ioc = std::get_if<InvalidOperationCompletedEffect>(&effect)) {
        EXPECT_EQ(shape(ioc->record.state), before);
        EXPECT_EQ(name(ioc->record.operation_completed), event_name);
      }
    }
  }
  EXPECT_EQ(pairs, all_states().size() * kEvents.size());
  for (const Row& row : rows) {
    EXPECT_TRUE(used.contains(&row)) << "row never applies: " << row.event << " on " << row.states;
  }
}

TEST(StateMachine, EmitErrorCarriesACopyOfTheMissingSet) {
  State state = FailedState{FailureKind::missing_capabilities(kPersistent)};
  Effect effect = on_event(state, Event::scan());
  ASSERT_TRUE(std::holds_alternative<EmitErrorEffect>(effect));
  EXPECT_EQ(std::get<EmitErrorEffect>(effect).kind.missing, kPersistent);
  EXPECT_EQ(debug(state), "Failed(MissingCapabilities({PersistentData}))");
}

// A sequence of events on one instance, with the state and effect after each.
struct Step {
  // The event is the input; the two strings are the expected shapes after it has been handled.
  Event event;
  std::string state;
  std::string effect;
};

// Carries one state through all steps, so each step starts from the result of the one before.
// Mismatches are not fatal, and after a first failure the later ones may merely be consequences.
// The steps are taken by value because their events are moved out.
void run_steps(State state, std::vector<Step> steps) {
  for (Step& step : steps) {
    // Must be built before on_event, which changes the state and consumes the event.
    SCOPED_TRACE(shape(state) + " gets " + step.event.debug());
    Effect effect = on_event(state, std::move(step.event));
    EXPECT_EQ(shape(state), step.state);
    EXPECT_EQ(shape(effect), step.effect);
  }
}

TEST(StateMachine, SimulateOnIdleDestroysThenReportsTheSimulatedError) {
  run_steps(
      IdleState{},
      {{Event::create(settings_named("S", true)), "Destroying(Simulate(S))",
        "DestroySensorInstance"},
       {Event::completed(OperationCompleted::DestructionSucceeded), "Failed(Simulation)", "Noop"},
       {Event::scan(), "Failed(Simulation)", "EmitError(Simulation)"},
       {Event::create(settings_named("T")), "Creating(Nothing)", "CreateSensorInstance(T)"}});
}

TEST(StateMachine, RecreateDuringCreationDestroysAndCreatesWithTheNewSettings) {
  run_steps(CreatingState{CreatingPending(CreatingPendingKind::Nothing)},
            {{Event::create(settings_named("S")), "Creating(DestroyCreate(S))", "Noop"},
             {Event::scan(), "Creating(DestroyCreateScan(S))", "Noop"},
             {Event::scan(), "Creating(DestroyCreateScan(S))", "Reject"},
             {Event::completed(OperationCompleted::CreationSucceeded), "Destroying(CreateScan(S))",
              "DestroySensorInstance"},
             {Event::completed(OperationCompleted::DestructionSucceeded), "Creating(Scan)",
              "CreateSensorInstance(S)"},
             {Event::completed(OperationCompleted::CreationSucceeded), "Scanning(Nothing)",
              "ExecuteSensorScan"},
             {Event::completed(OperationCompleted::ScanFinished), "Idle", "Noop"}});
}

TEST(StateMachine, OneOffJobIsCreatedScannedAndDestroyed) {
  run_steps(CreatingState{CreatingPending(CreatingPendingKind::ScanDestroy)},
            {{Event::scan(), "Creating(ScanDestroy)", "Reject"},
             {Event::completed(OperationCompleted::CreationSucceeded), "Scanning(Destroy)",
              "ExecuteSensorScan"},
             {Event::completed(OperationCompleted::ScanFinished), "Destroying(Nothing)",
              "DestroySensorInstance"},
             {Event::completed(OperationCompleted::DestructionSucceeded), "Destroyed", "Remove"}});
}

TEST(StateMachine, TimeoutDuringQueuedRecreateLeavesAZombieForGood) {
  run_steps(CreatingState{CreatingPending(CreatingPendingKind::DestroyCreate, settings_named("q"))},
            {{Event::completed(OperationCompleted::Timeout), "Failed(Timeout)", "Noop"},
             {Event::completed(OperationCompleted::CreationSucceeded), "Failed(Timeout)", "IOC"},
             {Event::destroy(), "Failed(Timeout)", "Reject"},
             {Event::create(settings_named("S")), "Failed(Timeout)", "Reject"},
             {Event::scan(), "Failed(Timeout)", "EmitError(Timeout)"},
             {Event::completed(OperationCompleted::Timeout), "Failed(Timeout)", "Noop"}});
}

TEST(StateMachine, DebugForms) {
  State creating =
      CreatingState{CreatingPending(CreatingPendingKind::DestroyCreate, settings_named("q"))};
  const std::string settings_debug = settings_named("q").debug();
  EXPECT_EQ(debug(creating), "Creating(DestroyCreate(" + settings_debug + "))");
  EXPECT_EQ(debug(State{IdleState{}}), "Idle");
  EXPECT_EQ(debug(State{ScanningState{ScanningPending()}}), "Scanning(Nothing)");
  EXPECT_EQ(debug(Effect{EmitErrorEffect{FailureKind::timeout()}}), "EmitError(Timeout)");
  EXPECT_EQ(debug(Effect{CreateSensorInstanceEffect{settings_named("q")}}),
            "CreateSensorInstance(" + settings_debug + ")");
  EXPECT_EQ(span_form(Effect{CreateSensorInstanceEffect{settings_named("q")}}),
            "CreateSensorInstance");
  EXPECT_EQ(span_form(Effect{EmitErrorEffect{FailureKind::creation()}}), "EmitError(Creation)");

  State destroyed = DestroyedState{};
  Effect ic = on_event(destroyed, Event::scan());
  EXPECT_EQ(debug(ic), "InvalidCommand(InvalidEvent { command: Scan, state: Destroyed })");
  State idle = IdleState{};
  Effect ioc = on_event(idle, Event::completed(OperationCompleted::ScanFinished));
  EXPECT_EQ(debug(ioc),
            "InvalidOperationCompleted(InvalidOperationCompleted { operation_completed: "
            "ScanFinished, state: Idle })");
  EXPECT_EQ((Instance{FailedState{FailureKind::destruction()}, 3}).debug(),
            "Instance { state: Failed(Destruction), module_id: 3 }");
}

TEST(StateMachine, FailureKindTextsAndCodes) {
  struct Case {
    FailureKind kind;
    std::string display;
    int code;
  };
  // Missing capabilities and simulation have codes of their own, 102 and 34; the other three kinds
  // share 103 and differ only in their text.
  const Case cases[] = {
      {FailureKind::creation(), "Sensor creation failed", 103},
      {FailureKind::missing_capabilities(kPersistent),
       "Sensor is incompatible, due to missing capabilities {PersistentData}", 102},
      {FailureKind::destruction(), "Sensor destruction failed", 103},
      {FailureKind::timeout(), "Instance action timed out", 103},
      {FailureKind::simulation(), "#O34", 34},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind.display(), c.display);
    EXPECT_EQ(c.kind.error_code(), c.code);
  }
}

}  // namespace
}  // namespace tarnwick::momo_source::instance
