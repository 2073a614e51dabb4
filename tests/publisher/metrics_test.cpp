/*
 * Pins down the outward forms of the publisher's counters: the JSON text, the schema that
 * describes it, and the debug text. Metrics are built as aggregates in the order load, messages,
 * packages, bytes, so distinct numbers reveal a swapped pair. The tests share no state; the
 * registration test alone carries a schema map from one call into the next.
 */
#include "publisher/metrics.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick::publisher {
namespace {

TEST(PublisherMetrics, JsonHasExactlyTheFourKeysSorted) {
  EXPECT_EQ(PublisherMetrics{}.to_json().dump(),
            R"({"channel_load":0,"transmitted_bytes":0,"transmitted_messages":0,)"
            R"("transmitted_packages":0})");
  // The largest 64-bit value must be printed in full as an unsigned integer; a detour through a
  // signed or floating type would change the digits.
  const PublisherMetrics m{4, 3, 2, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(m.to_json().dump(), R"({"channel_load":4,"transmitted_bytes":18446744073709551615,)"
                                R"("transmitted_messages":3,"transmitted_packages":2})");
}

TEST(PublisherMetrics, Schema) {
  EXPECT_EQ(PublisherMetrics::schema_name(), "Publisher");
  const nlohmann::json schema = PublisherMetrics::schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["description"], "Accumulated metrics of the [`PackedBytesPublisher`].");
  EXPECT_EQ(schema["required"], (nlohmann::json{"channel_load", "transmitted_messages",
                                                "transmitted_packages", "transmitted_bytes"}));
  const std::pair<const char*, const char*> descriptions[] = {
      {"channel_load", "The number of elements waiting in the publisher-inbound channel."},
      {"transmitted_messages", "Total messages transmitted."},
      {"transmitted_packages", "Total packages transmitted."},
      {"transmitted_bytes", "Total bytes transmitted."},
  };
  // The loop looks up known names and would not notice a fifth property; the size check does.
  ASSERT_EQ(schema["properties"].size(), std::size(descriptions));
  for (const auto& [name, description] : descriptions) {
    SCOPED_TRACE(name);
    const auto& property = schema["properties"][name];
    EXPECT_EQ(property["type"], "integer");
    EXPECT_EQ(property["format"], "uint64");
    EXPECT_EQ(property["description"], description);
  }
}

TEST(PublisherMetrics, RegistersItsSchemaOnceAndRefersToIt) {
  nlohmann::json schemas = nlohmann::json::object();
  EXPECT_EQ(PublisherMetrics::schema_ref(schemas),
            (nlohmann::json{{"$ref", "#/components/schemas/Publisher"}}));
  EXPECT_EQ(schemas["Publisher"], PublisherMetrics::schema());
  // The altered text acts as a marker: a second registration that wrote the schema again would
  // bring back the original description.
  schemas["Publisher"]["description"] = "kept";
  PublisherMetrics::register_schema(schemas);
  EXPECT_EQ(schemas["Publisher"]["description"], "kept");
  EXPECT_EQ(schemas.size(), 1u);
}

TEST(PublisherMetrics, EqualityAndDebugForm) {
  EXPECT_EQ(PublisherMetrics{}, (PublisherMetrics{0, 0, 0, 0}));
  EXPECT_NE(PublisherMetrics{}, (PublisherMetrics{0, 0, 0, 1}));
  EXPECT_EQ(metrics_debug(PublisherMetrics{1, 3, 1, 52}),
            "Metrics { channel_load: 1, transmitted_messages: 3, transmitted_packages: 1, "
            "transmitted_bytes: 52 }");
}

}  // namespace
}  // namespace tarnwick::publisher
