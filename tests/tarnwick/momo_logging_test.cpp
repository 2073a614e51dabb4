/*
 * Checks how momo_log turns a protobuf log message from a module into a log event with a level, a
 * text and a list of fields. Small builders make runtime and sensor messages and the fields
 * expected for them, and cases() joins these into one table. The first test logs each row under
 * its own Capture and compares the whole event. The others cover messages with parts missing and
 * the mapping from severity number to name.
 */
#include "tarnwick/momo_logging.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmk_logger/capture.h"

namespace tarnwick {

namespace {

using autogen::momo::LogMessage;
using qmk_logger::Level;
using qmk_logger::testing::Capture;
using tarnwick::momo_log;

constexpr const char* kTarget = "tarnwick::callback::momo_logging";
using Fields = std::vector<std::pair<std::string, std::string>>;

// The severity is a plain integer cast to the enum, so the same builder can also make values
// outside the named range, such as 8 or -1. Asking for the mutable log entry marks both the
// runtime context and its entry as present.
LogMessage runtime_line(std::int32_t severity, std::string_view text) {
  LogMessage m;
  auto& entry = *m.mutable_runtime()->mutable_log();
  entry.set_severity(static_cast<autogen::momo::Severity>(severity));
  entry.set_message(std::string(text));
  return m;
}

LogMessage sensor_line(std::uint32_t sensor_id, std::int32_t severity, std::string_view text) {
  LogMessage m;
  auto& sensor = *m.mutable_sensor();
  sensor.set_sensor_id(sensor_id);
  sensor.mutable_log()->set_severity(static_cast<autogen::momo::Severity>(severity));
  sensor.mutable_log()->set_message(std::string(text));
  return m;
}

// Fields are compared as a vector, so their order counts. Text values are expected with their
// quotes: acme.ping has 9 characters and its field value has 11.
Fields runtime_fields(std::string_view module, std::string_view severity) {
  return {{"momo_module", "\"" + std::string(module) + "\""},
          {"momo_severity", "\"" + std::string(severity) + "\""},
          {"momo_context", "\"runtime\""}};
}

// The id is expected as bare digits, unlike the quoted texts. Name and module hold the same value,
// because the caller's identity is the source of both.
Fields sensor_fields(std::uint32_t id, std::string_view module, std::string_view severity) {
  const std::string quoted = "\"" + std::string(module) + "\"";
  return {{"momo_sensor_id", std::to_string(id)},
          {"momo_sensor_name", quoted},
          {"momo_module", quoted},
          {"momo_severity", "\"" + std::string(severity) + "\""},
          {"momo_context", "\"sensor\""}};
}

struct Case {
  std::string_view name;
  // This is a view, like the name above, so rows must point at string literals; a temporary string
  // would be gone by the time the test reads the table.
  std::optional<std::string_view> identity;
  LogMessage message;
  Level level;
  std::string text;
  Fields fields;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  // The runtime severity table: names and levels.
  const std::pair<std::string_view, Level> runtime_table[] = {
      {"FATAL", Level::Error}, {"ALERT", Level::Error}, {"CRITICAL", Level::Error},
      {"ERROR", Level::Error}, {"WARN", Level::Warn},   {"NOTICE", Level::Info},
      {"INFO", Level::Info},   {"DEBUG", Level::Debug},
  };
  // The severity is the index into the table, so the order of its rows is the mapping itself: 4
  // gives WARN, 6 gives INFO.
  for (std::int32_t severity = 0; severity < 8; ++severity) {
    const auto [name, level] = runtime_table[severity];
    all.push_back({"runtime severity", "acme.ping", runtime_line(severity, "disk slow"), level,
                   "acme.ping/runtime " + std::string(name) + ": disk slow",
                   runtime_fields("acme.ping", name)});
  }
  // Numbers past either end of the table are expected to act like severity 0, with the name FATAL
  // and the level Error.
  for (const std::int32_t severity : {8, -1, 1000}) {
    all.push_back({"runtime severity out of range", "acme.ping", runtime_line(severity, "odd"),
                   Level::Error, "acme.ping/runtime FATAL: odd",
                   runtime_fields("acme.ping", "FATAL")});
  }
  all.push_back({"runtime line without identity", std::nullopt, runtime_line(6, "hello"),
                 Level::Info, "unknown/runtime INFO: hello", runtime_fields("unknown", "INFO")});
  // Both the #: mark and the line break must come through as they are, and the break must not
  // split the line into two events.
  all.push_back({"text copied unchanged, not qualified", "acme.ping",
                 runtime_line(4, "#:x and\nmore"), Level::Warn,
                 "acme.ping/runtime WARN: #:x and\nmore", runtime_fields("acme.ping", "WARN")});
  // Sensor lines are always INFO; the severity only shows in the text and its field.
  for (const auto& [severity, name] : std::vector<std::pair<std::int32_t, std::string_view>>{
           {3, "ERROR"}, {7, "DEBUG"}, {0, "FATAL"}, {9, "FATAL"}, {-7, "FATAL"}}) {
    all.push_back({"sensor line", "acme.ping", sensor_line(42, severity, "timeout"), Level::Info,
                   "acme.ping/acme.ping/42 " + std::string(name) + ": timeout",
                   sensor_fields(42, "acme.ping", name)});
  }
  // The id is the largest unsigned 32-bit value; passing through a signed type of that width would
  // print it as -1.
  all.push_back({"sensor line without identity, largest id", std::nullopt,
                 sensor_line(4294967295u, 5, "x"), Level::Info,
                 "unknown/unknown/4294967295 NOTICE: x",
                 sensor_fields(4294967295u, "unknown", "NOTICE")});
  return all;
}

TEST(MomoLogging, OneEventPerLine) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    // A new Capture for each row keeps earlier rows out of the count of one event.
    Capture capture;
    momo_log(c.identity, c.message);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].message, c.text);
    EXPECT_EQ(events[0].fields, c.fields);
  }
}

TEST(MomoLogging, MissingPartsEmitNothing) {
  LogMessage no_context;
  LogMessage runtime_without_entry;
  // Calling the mutable accessor is enough to select the runtime context, which leaves a context
  // that has no log entry.
  runtime_without_entry.mutable_runtime();
  LogMessage sensor_without_entry;
  sensor_without_entry.mutable_sensor()->set_sensor_id(3);
  for (const LogMessage* message : {&no_context, &runtime_without_entry, &sensor_without_entry}) {
    Capture capture;
    momo_log("acme.ping", *message);
    momo_log(std::nullopt, *message);
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(MomoLogging, SeverityNames) {
  EXPECT_EQ(tarnwick::momo_severity_name(2), "CRITICAL");
  EXPECT_EQ(tarnwick::momo_severity_name(5), "NOTICE");
  // The smallest 32-bit integer is written as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied.
  EXPECT_EQ(tarnwick::momo_severity_name(-2147483647 - 1), "FATAL");
  EXPECT_EQ(tarnwick::momo_severity_name(2147483647), "FATAL");
}

}  // namespace

}  // namespace tarnwick
