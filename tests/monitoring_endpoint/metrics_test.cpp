/*
 * Pins down the metrics document from its values to its published description. Numbers sent into
 * Channels reach Metrics::read through a MetricsWatcher and leave as JSON, which is compared as
 * text, so key order and number format count too. The schema tests then check that Metrics
 * describes itself, registers its parts under shared names and refuses a name already taken by
 * something else. The last test ties the OpenAPI description to those same registered schemas.
 */
#include "monitoring_endpoint/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "monitoring_endpoint/api.h"
#include "monitoring_endpoint/channels.h"

namespace tarnwick::monitoring_endpoint {
namespace {

using testing::Channels;

// Keys are in alphabetical order because nlohmann's default object type sorts them, whatever order
// the fields are declared or written in. The load is a floating-point number and prints as 0.0,
// while the counters are integers and print as 0.
constexpr std::string_view kFreshDocument =
    R"({"fastlane_publisher":{"channel_load":0,"transmitted_bytes":0,"transmitted_messages":0,)"
    R"("transmitted_packages":0},"job_publisher":{"channel_load":0,"transmitted_bytes":0,)"
    R"("transmitted_messages":0,"transmitted_packages":0},"momos":{"channel_load":0,)"
    R"("instance_count":0,"open_requests":0,"zombie_count":0},"process":{"cpu.load":0.0,)"
    R"("memory.usage":0,"runtime":0},"scheduler":{"channel_load":0,"sensor.scan.count":0}})";

TEST(MetricsDocument, JsonText) {
  struct Case {
    std::string_view name;
    Metrics value;
    std::string_view json;
  };
  // Within each part all the values differ, and the two publishers use separate ranges, 6 to 9 and
  // 10 to 13. A field written under the wrong key, or the publishers swapped, therefore changes
  // the text.
  Metrics busy;
  busy.scheduler = {.sensor_scan_count = 42, .channel_load = 1};
  busy.momos = {.zombie_count = 2, .instance_count = 5, .open_requests = 3, .channel_load = 4};
  // 3.3 has no exact float form. Widened to double for the JSON it becomes 3.299999952316284,
  // which is why the expected text shows that number.
  busy.process = {.cpu_load = 3.3F, .memory_usage = 2048, .runtime = 11};
  busy.job_publisher = {.channel_load = 6,
                        .transmitted_messages = 7,
                        .transmitted_packages = 8,
                        .transmitted_bytes = 9};
  busy.fastlane_publisher = {.channel_load = 10,
                             .transmitted_messages = 11,
                             .transmitted_packages = 12,
                             .transmitted_bytes = 13};
  Metrics no_cpus;
  // JSON has no NaN, and nlohmann would print it as null; the check after the loop expects the key
  // to be left out altogether.
  no_cpus.process.cpu_load = std::numeric_limits<float>::quiet_NaN();
  no_cpus.process.memory_usage = 5;
  const Case cases[] = {
      {"fresh probe", {}, kFreshDocument},
      {"every part with values", busy,
       R"({"fastlane_publisher":{"channel_load":10,"transmitted_bytes":13,)"
       R"("transmitted_messages":11,"transmitted_packages":12},"job_publisher":{)"
       R"("channel_load":6,"transmitted_bytes":9,"transmitted_messages":7,)"
       R"("transmitted_packages":8},"momos":{"channel_load":4,"instance_count":5,)"
       R"("open_requests":3,"zombie_count":2},"process":{"cpu.load":3.299999952316284,)"
       R"("memory.usage":2048,"runtime":11},"scheduler":{"channel_load":1,)"
       R"("sensor.scan.count":42}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.to_json().dump(), c.json);
  }
  // No CPUs counted: the process object has no load, although the schema asks for one.
  EXPECT_EQ(no_cpus.to_json()["process"].dump(), R"({"memory.usage":5,"runtime":0})");
}

// Follows values from the senders to the document, and checks that reading has no side effect on
// the receivers and that a replaced sender does not disturb what was last published.
TEST(MetricsDocument, ReadsTheLatestValuesWithoutMarkingThemSeen) {
  Channels channels;
  // The watcher subscribes before anything is sent, so every send below is news to its receivers.
  const MetricsWatcher watcher = channels.watcher();
  // A channel holds its initial value from the start, so reading before the first send gives the
  // complete document with zeros.
  EXPECT_EQ(Metrics::read(watcher).to_json().dump(), kFreshDocument);

  channels.scheduler.send({.sensor_scan_count = 3, .channel_load = 0});
  channels.momos.send(
      {.zombie_count = 0, .instance_count = 1, .open_requests = 0, .channel_load = 0});
  channels.process.send({.cpu_load = 25.0F, .memory_usage = 100, .runtime = 10});
  channels.job.send({.channel_load = 2,
                     .transmitted_messages = 0,
                     .transmitted_packages = 0,
                     .transmitted_bytes = 0});
  channels.fastlane.send({.channel_load = 0,
                          .transmitted_messages = 1,
                          .transmitted_packages = 1,
                          .transmitted_bytes = 30});
  const Metrics first = Metrics::read(watcher);
  EXPECT_EQ(first.scheduler.sensor_scan_count, 3U);
  EXPECT_EQ(first.momos.instance_count, 1U);
  EXPECT_EQ(first.process.memory_usage, 100U);
  EXPECT_EQ(first.job_publisher.channel_load, 2U);
  EXPECT_EQ(first.fastlane_publisher.transmitted_bytes, 30U);
  // Reading marks nothing seen: the same value again, and the receivers still see news.
  EXPECT_EQ(Metrics::read(watcher), first);
  // Two reads have happened since the scheduler value was sent; had either marked it as seen, this
  // would be false.
  EXPECT_TRUE(watcher.scheduler.has_changed());

  // A component that ended keeps its last value in the document.
  channels.process = runtime::make_watch(ProcessMetrics{}).first;
  // The watcher still belongs to the channel of the replaced sender, so it reports the 100 sent
  // there and not the 0 of the new channel, to which it never subscribed.
  EXPECT_EQ(Metrics::read(watcher).process.memory_usage, 100U);
}

TEST(MetricsDocument, Schema) {
  const nlohmann::json schema = Metrics::schema();
  EXPECT_EQ(Metrics::schema_name(), "Metrics");
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["description"], "An object that provides all metrics.");
  // JSON arrays compare in order, so this fixes the sequence of the names as well as the set.
  // Unlike object keys, array entries are not sorted.
  EXPECT_EQ(schema["required"], nlohmann::json::array({"scheduler", "momos", "process",
                                                       "job_publisher", "fastlane_publisher"}));
  struct Property {
    const char* key;
    const char* reference;
    const char* description;
  };
  const Property properties[] = {
      {"scheduler", "Scheduler", "Information about the probe's scheduler."},
      {"momos", "Momos", "Information about the momo source."},
      {"process", "Process", "Information about current process."},
      {"job_publisher", "Publisher", "Information about job publisher."},
      {"fastlane_publisher", "Publisher", "Information about fastlane publisher."},
  };
  // The loop below only visits the properties it knows; the size check is what catches an
  // additional one.
  EXPECT_EQ(schema["properties"].size(), std::size(properties));
  for (const Property& p : properties) {
    SCOPED_TRACE(p.key);
    const nlohmann::json& property = schema["properties"][p.key];
    EXPECT_EQ(property["description"], p.description);
    // In OpenAPI 3.0 anything placed beside a $ref is ignored, so the reference is wrapped in
    // allOf to let the property keep its own description. The assertion stops the test before
    // entry 0 of an empty array is read.
    ASSERT_EQ(property["allOf"].size(), 1U);
    EXPECT_EQ(property["allOf"][0]["$ref"], std::string("#/components/schemas/") + p.reference);
  }
}

TEST(MetricsDocument, RegistersItselfAndEveryPart) {
  nlohmann::json schemas = nlohmann::json::object();
  ASSERT_TRUE(Metrics::register_schema(schemas).has_value());
  // Five properties but also five schemas: Metrics itself and four parts, since both publishers
  // refer to the single Publisher schema.
  EXPECT_EQ(schemas.size(), 5U);
  EXPECT_EQ(schemas["Metrics"], Metrics::schema());
  EXPECT_EQ(schemas["Scheduler"], scheduler::SchedulerMetrics::schema());
  EXPECT_EQ(schemas["Momos"], momo_source::MomoSourceMetrics::schema());
  EXPECT_EQ(schemas["Process"], ProcessMetrics::schema());
  EXPECT_EQ(schemas["Publisher"], publisher::PublisherMetrics::schema());
  // Registering again changes nothing.
  const nlohmann::json before = schemas;
  // Meeting an identical schema under the same name has to succeed, because the two publishers
  // share one and a caller may register into an object that is already filled.
  ASSERT_TRUE(Metrics::register_schema(schemas).has_value());
  EXPECT_EQ(schemas, before);
}

// Each name in turn is occupied by a foreign schema, once for the document itself and once for
// each part, to show that a clash is reported wherever it occurs and not silently overwritten.
TEST(MetricsDocument, TwoSchemasUnderOneNameStopTheDescription) {
  for (const char* name : {"Metrics", "Scheduler", "Momos", "Process", "Publisher"}) {
    SCOPED_TRACE(name);
    // A fresh object for each round keeps the clash from one name out of the next.
    nlohmann::json schemas = nlohmann::json::object();
    schemas[name] = {{"type", "string"}};
    const auto registered = Metrics::register_schema(schemas);
    ASSERT_FALSE(registered.has_value());
    // The quotes are part of the search, so the error must give the exact name and not merely a
    // longer word containing it.
    EXPECT_NE(registered.error().find(std::string("\"") + name + "\""), std::string::npos);
  }
}

TEST(OpenApiDescription, Document) {
  const auto description = openapi_service(kApiTitle, kApiVersion);
  // On failure there is no document to look at, so the test stops here and prints the reason.
  ASSERT_TRUE(description.has_value()) << description.error();
  const nlohmann::json& doc = *description;
  EXPECT_EQ(doc["openapi"], "3.0.0");
  EXPECT_EQ(doc["info"], (nlohmann::json{{"title", "Tarnwick for VELK"}, {"version", "3.6.1"}}));
  // The inner list of pairs turns into an object, while the explicit array call keeps it as the
  // one element of a list.
  EXPECT_EQ(doc["tags"],
            nlohmann::json::array({{{"name", "Metrics"},
                                    {"description",
                                     "Endpoint definitions that provide metrics about the "
                                     "application and system state."}}}));
  // Absence is tested with contains because operator[] on a const document must not be used with a
  // missing key.
  EXPECT_FALSE(doc.contains("servers"));
  EXPECT_FALSE(doc["components"].contains("securitySchemes"));
  EXPECT_FALSE(doc.contains("security"));

  // The counts of one for paths, methods, responses and content types make any addition to the
  // endpoint fail here until the test is extended.
  ASSERT_EQ(doc["paths"].size(), 1U);
  const nlohmann::json& path = doc["paths"]["/v1/metrics"];
  ASSERT_EQ(path.size(), 1U);
  const nlohmann::json& get = path["get"];
  EXPECT_EQ(get["tags"], nlohmann::json::array({"Metrics"}));
  EXPECT_EQ(get["summary"], "Provides all metrics of the application.");
  EXPECT_FALSE(get.contains("parameters"));
  EXPECT_FALSE(get.contains("requestBody"));
  ASSERT_EQ(get["responses"].size(), 1U);
  const nlohmann::json& ok = get["responses"]["200"];
  EXPECT_EQ(ok["description"], "");
  ASSERT_EQ(ok["content"].size(), 1U);
  // The content type is an object key and has to match to the letter, including the charset part.
  EXPECT_EQ(ok["content"]["application/json; charset=utf-8"]["schema"]["$ref"],
            "#/components/schemas/Metrics");

  nlohmann::json schemas = nlohmann::json::object();
  ASSERT_TRUE(Metrics::register_schema(schemas).has_value());
  // The description must carry exactly what Metrics registers into an empty object, with no schema
  // lost or added.
  EXPECT_EQ(doc["components"]["schemas"], schemas);
}

}  // namespace
}  // namespace tarnwick::monitoring_endpoint
