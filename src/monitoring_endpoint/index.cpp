/*
 * Holds the HTML page in static storage, so index() returns a view of the same bytes on every call
 * and that view stays valid for the whole run of the program.
 */
#include "monitoring_endpoint/index.h"

namespace tarnwick::monitoring_endpoint {

std::string_view index() {
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quenmark VELK Tarnwick</title>
</head>
<body>
<button type="button" id="swagger_button" tabindex="1" onclick="window.location.href='/docs'">Swagger API Docs</button>
<button type="button" tabindex="2" onclick="window.location.href='/v1/metrics'">Raw Metrics</button>
<script>
window.addEventListener("load", function () {
  document.getElementById("swagger_button").focus();
});
</script>
</body>
</html>
)html";
  return kPage;
}

}  // namespace tarnwick::monitoring_endpoint
