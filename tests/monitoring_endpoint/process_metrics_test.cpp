/*
 * Pins what ProcessMetrics gives out: the exact JSON text of a value and the schema that describes
 * it. The text cases compare whole dumped strings, the schema test looks at the fields piece by
 * piece, and the last test covers adding the schema to a shared collection. The tests keep no
 * state in common, so their order does not matter.
 */
#include "monitoring_endpoint/process_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace tarnwick::monitoring_endpoint {
namespace {

TEST(ProcessMetrics, JsonText) {
  struct Case {
    std::string_view name;
    // Filled by position as load, memory, runtime: {12.0F, 1024, 3} has to come out as cpu.load
    // 12.0, memory.usage 1024 and runtime 3.
    ProcessMetrics value;
    std::string_view json;
  };
  const Case cases[] = {
      {"zeros before the first refresh", {}, R"({"cpu.load":0.0,"memory.usage":0,"runtime":0})"},
      {"a whole load keeps its fraction",
       {12.0F, 1024, 3},
       R"({"cpu.load":12.0,"memory.usage":1024,"runtime":3})"},
      {"the widened 32-bit value shows",
       {3.3F, 7, 9},
       R"({"cpu.load":3.299999952316284,"memory.usage":7,"runtime":9})"},
      {"a quarter load",
       {25.0F, 52428800, 3600},
       R"({"cpu.load":25.0,"memory.usage":52428800,"runtime":3600})"},
      {"NaN leaves the load out",
       {std::numeric_limits<float>::quiet_NaN(), 5, 6},
       R"({"memory.usage":5,"runtime":6})"},
      {"infinity leaves the load out",
       {std::numeric_limits<float>::infinity(), 5, 6},
       R"({"memory.usage":5,"runtime":6})"},
      {"largest counters",
       {0.5F, std::numeric_limits<std::uint64_t>::max(), 1},
       R"({"cpu.load":0.5,"memory.usage":18446744073709551615,"runtime":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text is compared instead of parsed values because number formatting is under test: 3.3F
    // widened to double prints as 3.299999952316284, and the largest 64-bit counter must keep its
    // 20 digits.
    EXPECT_EQ(c.value.to_json().dump(), c.json);
  }
}

TEST(ProcessMetrics, Schema) {
  const nlohmann::json schema = ProcessMetrics::schema();
  EXPECT_EQ(ProcessMetrics::schema_name(), "Process");
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["description"],
            "An object that provides the actual metrics of the process.\n\nThis includes the cpu "
            "load, memory usage and for how long the process is running.");
  EXPECT_EQ(schema["required"], nlohmann::json::array({"cpu.load", "memory.usage", "runtime"}));
  struct Property {
    const char* key;
    const char* type;
    const char* format;
    const char* description;
  };
  const Property properties[] = {
      {"cpu.load", "number", "float", "The CPU load of the current process in `%`."},
      {"memory.usage", "integer", "uint64",
       "The memory the current process has allocated in `bytes`."},
      {"runtime", "integer", "uint64", "Time the process is running in `seconds`."},
  };
  // The loop below looks up expected keys and would miss an additional property, so the count is
  // compared as well.
  EXPECT_EQ(schema["properties"].size(), std::size(properties));
  for (const Property& p : properties) {
    SCOPED_TRACE(p.key);
    const nlohmann::json expected = {
        {"type", p.type}, {"format", p.format}, {"description", p.description}};
    EXPECT_EQ(schema["properties"][p.key], expected);
  }
}

TEST(ProcessMetrics, RegistersOnce) {
  nlohmann::json schemas = nlohmann::json::object();
  // A plain string can't be mistaken for the real schema, so an overwrite by register_schema would
  // show.
  schemas["Process"] = "already there";
  ProcessMetrics::register_schema(schemas);
  EXPECT_EQ(schemas["Process"], "already there");
  nlohmann::json empty = nlohmann::json::object();
  ProcessMetrics::register_schema(empty);
  EXPECT_EQ(empty["Process"], ProcessMetrics::schema());
}

}  // namespace
}  // namespace tarnwick::monitoring_endpoint
