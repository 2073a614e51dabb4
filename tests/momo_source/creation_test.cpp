/*
 * Checks the decision that turns an event into a new sensor instance, a first effect and a note
 * for the log, or into a refusal. A table pairs short event names with the state of a module. For
 * each row the test builds the event, answers the decision's queries from canned replies that
 * record what was asked, and renders the outcome as one line of text. That line and the recorded
 * queries must both match the row, so an extra or reordered lookup fails just as a wrong result
 * does.
 */
#include "momo_source/instance/creation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protobuf_messages/next.h"

namespace tarnwick::momo_source::instance {
namespace {

using momo::Capability;
using momo::CapabilitySet;

// The index that the module lookup answers with. It comes back as "@7" in the outcomes and as
// "missing(7)" in the recorded queries, so those texts have to change with it.
constexpr std::uint64_t kIndex = 7;

Settings settings_named(std::string_view name, bool simulate) {
  autogen::next::SensorDataMessage message;
  message.set_name(std::string(name));
  (*message.mutable_settings())["sensorkind"] = "acme.ping.ping";
  // Without simulation the key is left out altogether, not set to another value.
  if (simulate) (*message.mutable_settings())["simulate"] = "1";
  return Settings::from_decrypted(std::move(message));
}

// "Sim" in an event's name sets the simulate flag of its settings "S"; "Create" has none.
Event make_event(std::string_view e) {
  const bool sim = e.find("Sim") != std::string_view::npos;
  // The bracket in the prefix keeps "CreateSim(S)" from matching here; it is picked up two lines
  // below.
  if (e.starts_with("Create(")) return Event::create(settings_named("S", sim));
  if (e == "Create") return Event{EventKind::Create, std::nullopt};
  if (e.starts_with("CreateSim")) return Event::create(settings_named("S", true));
  if (e.starts_with("ScanPaused")) return Event::scan_paused(settings_named("S", sim));
  if (e.starts_with("MetaScan(")) return Event::meta_scan(settings_named("S", false));
  if (e.starts_with("Check(")) return Event::check(settings_named("S", false));
  if (e.starts_with("Simulate")) return Event::simulate(settings_named("S", true));
  if (e == "Scan") return Event::scan();
  if (e == "Destroy") return Event::destroy();
  // The remaining names are compared with the name of each completion value. The loop counts from
  // zero, so it relies on the values being contiguous and on Timeout being the last.
  for (int i = 0; i <= static_cast<int>(OperationCompleted::Timeout); ++i) {
    auto c = static_cast<OperationCompleted>(i);
    if (e == name(c)) return Event::completed(c);
  }
  ADD_FAILURE() << "unknown event " << e;
  return Event::scan();
}

// What the queries answer: "unknown" (no module), "granted" (nothing missing), "missing"
// ({PersistentData} missing) or "unlisted" (the sensor is not in the table).
struct Answers {
  std::string module;
  // Mutable because the test holds its answers as const, while the queries still have to record
  // their calls.
  mutable std::vector<std::string> asked;

  // The returned functions point back to this object, so it must outlive them and stay where it
  // is.
  ModuleQueries queries() const {
    return ModuleQueries{[this](const Settings&) -> std::optional<std::uint64_t> {
                           asked.emplace_back("module_of");
                           if (module == "unknown") return std::nullopt;
                           return kIndex;
                         },
                         [this](std::uint64_t index) -> std::optional<CapabilitySet> {
                           asked.push_back("missing(" + std::to_string(index) + ")");
                           // No value means that the sensor isn't listed, which leads to a
                           // refusal. An empty set means that it is listed and lacks nothing.
                           if (module == "unlisted") return std::nullopt;
                           if (module == "missing")
                             return CapabilitySet{Capability::PersistentData};
                           return CapabilitySet{};
                         }};
  }
};

const char* name(CreationRefusal r) {
  switch (r) {
    case CreationRefusal::NotCreating:
      return "NotCreating";
    case CreationRefusal::NoModule:
      return "NoModule";
    case CreationRefusal::NoRequirements:
      return "NoRequirements";
  }
  return "?";
}

// The texts start with a space so that they can be appended directly; no note adds nothing.
const char* name(CreationNote n) {
  switch (n) {
    case CreationNote::None:
      return "";
    case CreationNote::MissingCapabilities:
      return " note MissingCapabilities";
    case CreationNote::Simulating:
      return " note Simulating";
    case CreationNote::Creating:
      return " note Creating";
  }
  return "?";
}

// "Creating(Nothing)@7 CreateSensorInstance(S) note Creating", "no instance EmitError(...)",
// or the refusal's name.
std::string shape(const std::expected<Creation, CreationRefusal>& created) {
  if (!created) return name(created.error());
  std::string out = created->instance ? debug(created->instance->state) + "@" +
                                            std::to_string(created->instance->module_id)
                                      : "no instance";
  out += " ";
  const Effect& e = created->effect;
  // Effects that carry settings are shown by the settings' name, which proves that the event's
  // settings reached them. Others, such as Noop, use their own debug text.
  if (const auto* c = std::get_if<CreateSensorInstanceEffect>(&e)) {
    out += std::string("CreateSensorInstance(") + c->settings.message().name() + ")";
  } else if (const auto* m = std::get_if<ExecuteMetaScanEffect>(&e)) {
    out += std::string("ExecuteMetaScan(") + m->settings.message().name() + ")";
  } else if (const auto* k = std::get_if<ExecuteCheckEffect>(&e)) {
    out += std::string("ExecuteCheck(") + k->settings.message().name() + ")";
  } else {
    out += debug(e);
  }
  return out + name(created->note);
}

struct Row {
  std::string event;
  std::string module;
  std::string outcome;
  std::vector<std::string> asked;  // the queries made, in order
};

const std::vector<std::string> kLookup = {"module_of"};
const std::vector<std::string> kLookupAndRequirements = {"module_of", "missing(7)"};

std::vector<Row> table() {
  std::vector<Row> rows;
  auto add = [&](std::string event, std::string module, std::string outcome,
                 std::vector<std::string> asked) {
    rows.push_back({std::move(event), std::move(module), std::move(outcome), std::move(asked)});
  };
  // On Create, missing capabilities still produce an instance, in a failed state and with nothing
  // to execute. The same lack on ScanPaused gives no instance and emits an error instead.
  const std::string missing_failure = "Failed(MissingCapabilities({PersistentData}))@7 Noop";
  const std::string missing_note = " note MissingCapabilities";

  add("Create(S)", "granted", "Creating(Nothing)@7 CreateSensorInstance(S) note Creating",
      kLookupAndRequirements);
  add("Create(S)", "missing", missing_failure + missing_note, kLookupAndRequirements);
  add("Create(S)", "unlisted", "NoRequirements", kLookupAndRequirements);
  // With no module there is no index to ask about, so the second query is never made.
  add("Create(S)", "unknown", "NoModule", kLookup);
  // An event without settings is refused before any query, even though the module would be
  // granted.
  add("Create", "granted", "NoModule", {});
  // The simulated error is only for sensors that could run.
  add("CreateSim(S)", "granted", "Failed(Simulation)@7 Noop note Simulating",
      kLookupAndRequirements);
  // Missing capabilities win over the simulate flag.
  add("CreateSim(S)", "missing", missing_failure + missing_note, kLookupAndRequirements);
  add("CreateSim(S)", "unlisted", "NoRequirements", kLookupAndRequirements);

  add("ScanPaused(S)", "granted", "Creating(ScanDestroy)@7 CreateSensorInstance(S)",
      kLookupAndRequirements);
  // The simulate flag changes nothing here: the outcome equals that of the row above.
  add("ScanPausedSim(S)", "granted", "Creating(ScanDestroy)@7 CreateSensorInstance(S)",
      kLookupAndRequirements);
  add("ScanPaused(S)", "missing",
      "no instance EmitError(MissingCapabilities({PersistentData}))" + missing_note,
      kLookupAndRequirements);
  add("ScanPaused(S)", "unlisted", "NoRequirements", kLookupAndRequirements);
  add("ScanPaused(S)", "unknown", "NoModule", kLookup);

  // Meta-scans and checks need no capabilities: their requirements are not read.
  for (std::string module : {"granted", "missing", "unlisted"}) {
    add("MetaScan(S)", module, "MetaScanning@7 ExecuteMetaScan(S)", kLookup);
    add("Check(S)", module, "Checking@7 ExecuteCheck(S)", kLookup);
  }
  add("MetaScan(S)", "unknown", "NoModule", kLookup);
  add("Check(S)", "unknown", "NoModule", kLookup);

  // Everything else needs an instance and looks nothing up.
  for (std::string event : {"Simulate(S)", "Scan", "Destroy", "CreationSucceeded", "CreationFailed",
                            "DestructionSucceeded", "DestructionFailed", "ScanFinished",
                            "MetaScanFinished", "CheckFinished", "Timeout"}) {
    // The module is granted in these rows, so the refusal can only come from the kind of event.
    add(event, "granted", "NotCreating", {});
  }
  return rows;
}

TEST(Creation, EveryEventAndModuleFollowsItsRow) {
  for (const Row& row : table()) {
    SCOPED_TRACE(row.event + " with module " + row.module);
    // Fresh answers for each row, so the record of queries starts empty.
    const Answers answers{row.module, {}};
    const ModuleQueries queries = answers.queries();
    // Not const, since the decision works on the caller's event itself. That is why the refused
    // case below compares it with a newly made one.
    Event event = make_event(row.event);
    const auto created = create_instance(event, queries);
    EXPECT_EQ(shape(created), row.outcome);
    EXPECT_EQ(answers.asked, row.asked);
    // A refused event keeps its settings for the error text.
    if (!created) {
      EXPECT_EQ(event.debug(), make_event(row.event).debug());
    }
  }
}

TEST(Creation, SimulatedErrorLeavesTheSettingsInTheEvent) {
  // The caller's log line borrows the sensor name from the settings after the decision.
  const Answers answers{"granted", {}};
  Event event = make_event("CreateSim(S)");
  // Stops the test if the event was refused, since a refusal would leave the settings in place for
  // another reason.
  ASSERT_TRUE(create_instance(event, answers.queries()));
  ASSERT_TRUE(event.settings);
  EXPECT_EQ(event.settings->message().name(), "S");
}

}  // namespace
}  // namespace tarnwick::momo_source::instance
