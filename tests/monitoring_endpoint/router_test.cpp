/*
 * Drives the router with Request values in memory, without a socket, and checks the pages and
 * files it hands out. Each router test builds its own channels and a router over their watcher,
 * then compares status, headers and body per request. The SwaggerUi tests build the docs page from
 * an API description and cut the embedded JSON back out of the page text to compare it with its
 * source. The remaining tests look at the embedded files and the index page directly.
 */
#include "monitoring_endpoint/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "monitoring_endpoint/api.h"
#include "monitoring_endpoint/channels.h"
#include "monitoring_endpoint/index.h"
#include "monitoring_endpoint/swagger_assets.h"

namespace tarnwick::monitoring_endpoint {
namespace {

// Gives a router that reads the channels' watcher and serves a newly built API description. The
// check is EXPECT_TRUE because ASSERT_TRUE returns without a value and can't be used in a function
// that returns one. Callers declare the channels before the router, so the router is destroyed
// first.
Router make_router(const testing::Channels& channels) {
  const auto description = openapi_service(kApiTitle, kApiVersion);
  EXPECT_TRUE(description.has_value());
  return Router(channels.watcher(), *description);
}

TEST(Router, Routes) {
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string_view content_type;  // empty: not checked
  };
  // The table holds three matching rules. A query string does not take part in the match, so
  // /?from=bookmark is the index page. Paths match whole, so /docsx and /v1/metrics/extra are 404
  // although they begin like known routes. The path is judged before the method: POST to
  // /v1/metrics gives 405, but POST to /nowhere gives 404.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/?from=bookmark", 200, "text/html; charset=utf-8"},
      {"GET", "/v1/metrics", 200, "application/json; charset=utf-8"},
      {"GET", "/docs", 200, "text/html; charset=utf-8"},
      {"GET", "/docs/", 200, "text/html; charset=utf-8"},
      {"GET", "/docs/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/docs/swagger-ui.css", 200, "text/css; charset=utf-8"},
      {"GET", "/docs/swagger-ui-bundle.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/docs/favicon-32x32.png", 200, "image/png"},
      {"GET", "/docs/oauth2-redirect.html", 200, "text/html; charset=utf-8"},
      {"GET", "/docs/nothing-here.js", 404, ""},
      {"GET", "/docsx", 404, ""},
      {"GET", "/metrics", 404, ""},
      {"GET", "/v1/metrics/extra", 404, ""},
      {"GET", "/v2/metrics", 404, ""},
      {"POST", "/v1/metrics", 405, ""},
      {"DELETE", "/v1/metrics", 405, ""},
      {"POST", "/", 405, ""},
      {"PUT", "/", 405, ""},
      {"OPTIONS", "/v1/metrics", 405, ""},  // not a preflight: no Origin
      {"POST", "/nowhere", 404, ""},
  };
  testing::Channels channels;
  const Router router = make_router(channels);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Response response = router.handle({std::string(c.method), std::string(c.target), {}});
    EXPECT_EQ(response.status, c.status);
    if (!c.content_type.empty()) {
      EXPECT_EQ(response.header("content-type"), c.content_type);
    }
    // None of these requests carries an Origin header, so no answer, refusals included, may carry
    // the cross-origin header.
    EXPECT_FALSE(response.header("access-control-allow-origin").has_value());
  }
}

TEST(Router, Bodies) {
  testing::Channels channels;
  const Router router = make_router(channels);
  EXPECT_EQ(router.handle({"GET", "/", {}}).body, index());
  const Response metrics = router.handle({"GET", "/v1/metrics", {}});
  // Nothing was sent into the channels, so the answer must equal a default Metrics. Both sides are
  // compared as JSON values, which leaves key order and spacing out of this check.
  EXPECT_EQ(nlohmann::json::parse(metrics.body), Metrics{}.to_json());
  for (const EmbeddedFile& file : swagger_assets()) {
    SCOPED_TRACE(file.name);
    // Compared byte for byte, which also covers the binary icons.
    EXPECT_EQ(router.handle({"GET", "/docs/" + std::string(file.name), {}}).body, file.bytes);
  }
}

TEST(Router, CrossOrigin) {
  testing::Channels channels;
  const Router router = make_router(channels);
  struct Case {
    std::string_view name;
    Request request;
    unsigned status;
    // In the optional fields nullopt demands that the header is absent, which is a different
    // result from a header with an empty value.
    std::optional<std::string_view> allow_origin;
    std::optional<std::string_view> allow_methods;
    std::optional<std::string_view> allow_headers;
    std::optional<std::string_view> max_age;
  };
  // An OPTIONS request with both Origin and Access-Control-Request-Method is a preflight and is
  // answered before any routing, hence 200 for /nowhere. The requested method and headers are
  // echoed: PATCH comes back as PATCH even though the route does not serve it. The second case
  // writes its header names in lower case to show that lookup ignores case. Requests that are not
  // preflights keep their normal status, 405 included, and gain just the allowed origin.
  const Case cases[] = {
      {"preflight of a GET",
       {"OPTIONS",
        "/v1/metrics",
        {{"Origin", "https://elsewhere.example"}, {"Access-Control-Request-Method", "GET"}}},
       200,
       "*",
       "GET",
       std::nullopt,
       "86400"},
      {"preflight of any method with headers",
       {"OPTIONS",
        "/v1/metrics",
        {{"origin", "http://a.example:8080"},
         {"access-control-request-method", "PATCH"},
         {"access-control-request-headers", "x-custom, content-type"}}},
       200,
       "*",
       "PATCH",
       "x-custom, content-type",
       "86400"},
      {"preflight to an unknown path is admitted too",
       {"OPTIONS", "/nowhere", {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}}},
       200,
       "*",
       "GET",
       std::nullopt,
       "86400"},
      {"a GET with an origin",
       {"GET", "/v1/metrics", {{"Origin", "https://elsewhere.example"}}},
       200,
       "*",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a refused method with an origin",
       {"POST", "/v1/metrics", {{"Origin", "https://elsewhere.example"}}},
       405,
       "*",
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = router.handle(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("access-control-allow-origin"), c.allow_origin);
    EXPECT_EQ(response.header("access-control-allow-methods"), c.allow_methods);
    EXPECT_EQ(response.header("access-control-allow-headers"), c.allow_headers);
    EXPECT_EQ(response.header("access-control-max-age"), c.max_age);
    // Browsers reject a credentialed answer whose allowed origin is the wildcard, so the two
    // headers must not appear together.
    EXPECT_FALSE(response.header("access-control-allow-credentials").has_value());
  }
}

TEST(SwaggerUi, PageCarriesTheDescription) {
  const auto description = openapi_service(kApiTitle, kApiVersion);
  ASSERT_TRUE(description.has_value());
  const SwaggerUi docs(*description);
  const std::string& page = docs.page();
  EXPECT_NE(page.find("<title>Tarnwick for VELK</title>"), std::string::npos);
  EXPECT_NE(page.find("/docs/swagger-ui-bundle.js"), std::string::npos);
  EXPECT_NE(page.find("/docs/swagger-ui.css"), std::string::npos);
  // The description as written into the page reads back as the same document.
  const auto start = page.find("spec: ");
  ASSERT_NE(start, std::string::npos);
  const auto end = page.find(",\n    dom_id", start);
  ASSERT_NE(end, std::string::npos);
  // The 6 is the length of "spec: ". With start at 100 and end at 150 the JSON begins at 106 and
  // is 44 characters long.
  EXPECT_EQ(nlohmann::json::parse(page.substr(start + 6, end - start - 6)), *description);
}

TEST(SwaggerUi, SchemaPropertiesInFieldOrder) {
  const auto description = openapi_service(kApiTitle, kApiVersion);
  ASSERT_TRUE(description.has_value());
  const SwaggerUi docs(*description);
  const std::string& page = docs.page();
  const auto start = page.find("spec: ");
  const auto end = page.find(",\n    dom_id", start);
  // One check covers both searches: if "spec: " is not found, start is npos, and a search from
  // npos finds nothing either.
  ASSERT_NE(end, std::string::npos);
  // Key order is the subject here, so the text is read with ordered_json. The plain json type
  // sorts its keys and would put channel_load ahead of zombie_count whatever the page said.
  const auto written = nlohmann::ordered_json::parse(page.substr(start + 6, end - start - 6));
  struct Case {
    const char* schema;
    std::vector<std::string> properties;
  };
  const Case cases[] = {
      {"Metrics", {"scheduler", "momos", "process", "job_publisher", "fastlane_publisher"}},
      {"Process", {"cpu.load", "memory.usage", "runtime"}},
      {"Scheduler", {"sensor.scan.count", "channel_load"}},
      {"Momos", {"zombie_count", "instance_count", "open_requests", "channel_load"}},
      {"Publisher",
       {"channel_load", "transmitted_messages", "transmitted_packages", "transmitted_bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    std::vector<std::string> keys;
    for (const auto& [key, value] :
         written["components"]["schemas"][c.schema]["properties"].items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, c.properties);
  }
}

TEST(SwaggerUi, ScriptBreakingTextIsEscaped) {
  // The same title lands in two places with different escaping rules: as HTML text in the title
  // element and as a JSON string inside a script element.
  nlohmann::json description = {{"info", {{"title", "</script><b>&"}}}};
  const SwaggerUi docs(description);
  EXPECT_EQ(docs.page().find("</script><b>"), std::string::npos);
  EXPECT_NE(docs.page().find("<title>&lt;/script&gt;&lt;b&gt;&amp;</title>"), std::string::npos);
  EXPECT_NE(docs.page().find(R"("\u003c/script>\u003cb>&")"), std::string::npos);
}

TEST(SwaggerUi, EmbeddedFiles) {
  EXPECT_FALSE(swagger_ui_version().empty());
  for (const std::string_view name :
       {"swagger-ui.css", "swagger-ui-bundle.js", "favicon-16x16.png", "favicon-32x32.png",
        "oauth2-redirect.html", "oauth2-redirect.js", "LICENSE", "NOTICE"}) {
    SCOPED_TRACE(name);
    bool found = false;
    for (const EmbeddedFile& file : swagger_assets()) {
      if (file.name == name) {
        found = true;
        // A low floor that catches an asset embedded empty.
        EXPECT_GT(file.bytes.size(), 10U);
      }
    }
    EXPECT_TRUE(found);
  }
  for (const EmbeddedFile& file : swagger_assets()) {
    if (file.name == "favicon-32x32.png") {
      // A PNG file starts with one non-ASCII byte followed by the letters PNG, hence the offset of
      // 1.
      EXPECT_EQ(file.bytes.substr(1, 3), "PNG");
    }
    if (file.name == "swagger-ui-bundle.js") {
      EXPECT_GT(file.bytes.size(), 500'000U);
      EXPECT_NE(file.bytes.find("SwaggerUIBundle"), std::string_view::npos);
    }
  }
}

TEST(IndexPage, Contents) {
  const std::string_view page = index();
  // Fragments are searched, not the whole page, so the layout around them may change. The button
  // targets /docs and /v1/metrics must stay in step with the paths the router serves.
  for (
      const std::string_view part :
      {"<!DOCTYPE html>", "<html lang=\"en\">", "<title>Quenmark VELK Tarnwick</title>",
       R"(<button type="button" id="swagger_button" tabindex="1" onclick="window.location.href='/docs'">Swagger API Docs</button>)",
       R"(<button type="button" tabindex="2" onclick="window.location.href='/v1/metrics'">Raw Metrics</button>)",
       R"(document.getElementById("swagger_button").focus())"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(page.find(part), std::string_view::npos);
  }
}

}  // namespace
}  // namespace tarnwick::monitoring_endpoint
