#include "tarnwick/qualify.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tarnwick {

namespace {

using autogen::momo::MomoMessage;
using tarnwick::qualify_text;
using tarnwick::qualify_with_module;

// Stands for a caller whose module is not known; markers then stay as they are.
constexpr std::optional<std::string_view> kNone = std::nullopt;

TEST(QualifyText, ReplacesEveryMarkerLeftToRight) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> identity;
    std::string_view expected;
  };
  // The search goes on behind each inserted name. In "##::" the marker is the middle pair, so the
  // first # and the last colon stay outside it: "##:acme.ping.:". In "#:#:" both markers are
  // found, which gives "#:m.#:m.".
  const Case cases[] = {
      {"#:status and #:detail", "acme.ping", "#:acme.ping.status and #:acme.ping.detail"},
      {"#:", "acme.ping", "#:acme.ping."},
      {"##::", "acme.ping", "##:acme.ping.:"},
      {"#:#:", "m", "#:m.#:m."},
      {"no marker: # alone, : alone", "acme.ping", "no marker: # alone, : alone"},
      {":#", "acme.ping", ":#"},
      {"", "acme.ping", ""},
      {"#:status", kNone, "#:status"},
      {"#:status", "", "#:status"},
      {"ünï #:cödé", "v.n", "ünï #:v.n.cödé"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(qualify_text(c.text, c.identity), c.expected);
  }
}

// Input and expectation are functions, so the messages are built when the test runs and not while
// the global table is being initialised.
struct KindCase {
  std::string_view name;
  std::optional<std::string_view> identity;
  std::function<MomoMessage()> make;
  std::function<MomoMessage()> expected;
};

// Sensor id and name are the same in all channel rows; the name latency is what a display text is
// built from when none is given.
MomoMessage channel(std::string_view display, std::string_view lookup, bool external) {
  MomoMessage m;
  auto& c = *m.mutable_new_channel();
  c.set_sensor_id(3);
  c.set_name("latency");
  c.set_display(std::string(display));
  c.set_value_lookup_name(std::string(lookup));
  c.set_value_lookup_is_external(external);
  return m;
}

MomoMessage sensor_result(std::string_view text) {
  MomoMessage m;
  m.mutable_sensor_result()->set_sensor_id(1);
  m.mutable_sensor_result()->set_message(std::string(text));
  return m;
}

// The meta data entry is the same in input and expectation, with markers in both key and value, so
// a rewrite that reached into the map would show up.
MomoMessage meta_result(std::string_view row_a, std::string_view row_b, std::string_view text) {
  MomoMessage m;
  auto& r = *m.mutable_meta_result();
  r.set_message(std::string(text));
  r.add_entries()->set_meta_sensor_name(std::string(row_a));
  auto& b = *r.add_entries();
  b.set_meta_sensor_name(std::string(row_b));
  (*b.mutable_meta_data())["#:key"] = "#:value";
  return m;
}

// For a channel with an empty display the text is first made from its name, latency to
// "#:latency[]", and then qualified to "#:acme.ping.latency[]". Without identity it stops at the
// first step. A lookup name gets the module name in front unless it is marked external, so states
// becomes acme.ping.states while core.states stays.
const KindCase kKindCases[] = {
    {"sensor result message", "acme.ping", [] { return sensor_result("ok #:status"); },
     [] { return sensor_result("ok #:acme.ping.status"); }},
    {"sensor result without identity", kNone, [] { return sensor_result("ok #:status"); },
     [] { return sensor_result("ok #:status"); }},
    {"meta-scan result entries and message (meta data untouched)", "acme.ping",
     [] { return meta_result("#:row", "plain", "#:found"); },
     [] { return meta_result("#:acme.ping.row", "plain", "#:acme.ping.found"); }},
    {"channel with empty display", "acme.ping", [] { return channel("", "", false); },
     [] { return channel("#:acme.ping.latency[]", "", false); }},
    {"channel with own lookup", "acme.ping", [] { return channel("#:lat", "states", false); },
     [] { return channel("#:acme.ping.lat", "acme.ping.states", false); }},
    {"channel with external lookup and empty display", "acme.ping",
     [] { return channel("", "core.states", true); },
     [] { return channel("#:acme.ping.latency[]", "core.states", true); }},
    {"channel without identity", kNone, [] { return channel("", "states", false); },
     [] { return channel("#:latency[]", "states", false); }},
    {"meta-scan progress is never qualified", "acme.ping",
     [] {
       // Input and expectation are written out alike on purpose: the marker must come through
       // unchanged even though an identity is given.
       MomoMessage m;
       m.mutable_meta_progress()->set_message("half #:way");
       return m;
     },
     [] {
       MomoMessage m;
       m.mutable_meta_progress()->set_message("half #:way");
       return m;
     }},
    {"persistent data is never qualified", "acme.ping",
     [] {
       // Key and value are the module's own data, so a marker in them is not treated as text to
       // qualify.
       MomoMessage m;
       m.mutable_persistent_data()->set_key("#:k");
       m.mutable_persistent_data()->set_value("#:v");
       return m;
     },
     [] {
       MomoMessage m;
       m.mutable_persistent_data()->set_key("#:k");
       m.mutable_persistent_data()->set_value("#:v");
       return m;
     }},
    {"log lines are not qualified here", "acme.ping",
     [] {
       // The logging test likewise expects the marker to be kept, so a log line never has its
       // marker replaced on either path.
       MomoMessage m;
       m.mutable_log()->mutable_runtime()->mutable_log()->set_message("#:x");
       return m;
     },
     [] {
       MomoMessage m;
       m.mutable_log()->mutable_runtime()->mutable_log()->set_message("#:x");
       return m;
     }},
    {"no kind", "acme.ping", [] { return MomoMessage(); }, [] { return MomoMessage(); }},
};

TEST(QualifyWithModule, RewritesTheTextsOfEachKind) {
  for (const KindCase& c : kKindCases) {
    // The name identifies the failing row, as the messages alone do not tell which rule was being
    // tested.
    SCOPED_TRACE(c.name);
    MomoMessage message = c.make();
    qualify_with_module(message, c.identity);
    const MomoMessage expected = c.expected();
    // Protobuf messages have no equality operator, so a helper compares them, and both are printed
    // on failure to show the field that differs.
    EXPECT_TRUE(protobuf_messages::equals(message, expected))
        << protobuf_messages::debug_string(message) << "\n"
        << protobuf_messages::debug_string(expected);
  }
}

}  // namespace

}  // namespace tarnwick
