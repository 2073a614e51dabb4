/*
 * Fixes the JSON, schema and debug text of the scheduler's two metrics. JSON and schema share the
 * dotted key sensor.scan.count, while the debug form writes it with underscores.
 */
#include "scheduler/metrics.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick::scheduler {
namespace {

TEST(SchedulerMetrics, JsonHasExactlyBothKeysInByteOrder) {
  // Compares the dumped text, not parsed values, so that key order and number format count too.
  EXPECT_EQ(SchedulerMetrics{}.to_json().dump(), R"({"channel_load":0,"sensor.scan.count":0})");
  // The largest 64-bit value shows that the counter stays an unsigned integer: a signed one would
  // print as -1, and a double would lose digits.
  const SchedulerMetrics big{std::numeric_limits<std::uint64_t>::max(), 17};
  EXPECT_EQ(big.to_json().dump(),
            R"({"channel_load":17,"sensor.scan.count":18446744073709551615})");
}

TEST(SchedulerMetrics, Schema) {
  EXPECT_EQ(SchedulerMetrics::schema_name(), "Scheduler");
  const nlohmann::json schema = SchedulerMetrics::schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["description"], "Accumulated metrics of the scheduler.");
  // Two plain strings make a JSON array, whose comparison depends on order: the scan count comes
  // first here, unlike in the sorted keys of the dump.
  EXPECT_EQ(schema["required"], (nlohmann::json{"sensor.scan.count", "channel_load"}));
  ASSERT_EQ(schema["properties"].size(), 2u);
  EXPECT_EQ(schema["properties"]["sensor.scan.count"]["description"],
            "The number of sensor scans the probe performed since start.\n\nThis counter can be "
            "used to derive the scans per second. A metric measuring the load of the\nprobe.");
  EXPECT_EQ(schema["properties"]["channel_load"]["description"],
            "The number of elements waiting in the scheduler-inbound channel.");
  for (const auto& [name, property] : schema["properties"].items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(property["type"], "integer");
    EXPECT_EQ(property["format"], "uint64");
  }
}

TEST(SchedulerMetrics, RegistersItsSchemaOnce) {
  nlohmann::json schemas = nlohmann::json::object();
  SchedulerMetrics::register_schema(schemas);
  EXPECT_EQ(schemas["Scheduler"], SchedulerMetrics::schema());
  // Marks the entry, so that a second registration that overwrote it would be noticed.
  schemas["Scheduler"]["description"] = "kept";
  SchedulerMetrics::register_schema(schemas);
  EXPECT_EQ(schemas["Scheduler"]["description"], "kept");
  EXPECT_EQ(schemas.size(), 1u);
}

TEST(SchedulerMetrics, DebugForm) {
  EXPECT_EQ(metrics_debug(SchedulerMetrics{3, 1}),
            "Metrics { sensor_scan_count: 3, channel_load: 1 }");
}

}  // namespace
}  // namespace tarnwick::scheduler
