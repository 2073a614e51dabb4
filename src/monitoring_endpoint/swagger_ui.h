#pragma once

// The API browser under "/docs": a page with the complete OpenAPI description written into it,
// and the embedded Swagger UI files beneath it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "monitoring_endpoint/response.h"

namespace tarnwick::monitoring_endpoint {

class SwaggerUi {
 public:
  static constexpr std::string_view kPrefix = "/docs";

  // Generates the page once, from the description.
  explicit SwaggerUi(const nlohmann::json& description);

  // The answer for a GET of `path` ("/docs", "/docs/", "/docs/index.html" or one of the
  // files beneath "/docs/"); nullopt for a path that is not ours.
  std::optional<Response> get(std::string_view path) const;

  // Whether `path` is "/docs" or lies beneath it.
  static bool covers(std::string_view path);

  const std::string& page() const { return page_; }

 private:
  std::string page_;
};

}  // namespace tarnwick::monitoring_endpoint
