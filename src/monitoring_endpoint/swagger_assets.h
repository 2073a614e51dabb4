#pragma once

// The Swagger UI files of the pinned npm package, embedded into the program by the build.

#include <span>
#include <string_view>

namespace tarnwick::monitoring_endpoint {

struct EmbeddedFile {
  std::string_view name;  // "swagger-ui.css", …
  std::string_view content_type;
  std::string_view bytes;
};

// Generated from the package at build time.
std::span<const EmbeddedFile> swagger_assets();
// The package version the files came from.
std::string_view swagger_ui_version();

}  // namespace tarnwick::monitoring_endpoint
