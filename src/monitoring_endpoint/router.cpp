#include "monitoring_endpoint/router.h"

#include <string>
#include <string_view>
#include <utility>

#include "monitoring_endpoint/api.h"
#include "monitoring_endpoint/index.h"

namespace tarnwick::monitoring_endpoint {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Cuts at the first "?" or "#", so "/docs?a=1" is routed as "/docs". The result is a view into the
// target and copies nothing.
std::string_view path_of(std::string_view target) {
  const auto query = target.find_first_of("?#");
  return query == std::string_view::npos ? target : target.substr(0, query);
}

Response not_found() { return Response::borrowed(404, kTextType, "Not Found"); }

Response method_not_allowed() {
  Response out = Response::borrowed(405, kTextType, "Method Not Allowed");
  // HTTP requires a 405 answer to name the methods that are allowed.
  out.headers.emplace_back("allow", "GET");
  return out;
}

}  // namespace

std::optional<Response> cors_preflight(const Request& request) {
  if (request.method != "OPTIONS") return std::nullopt;
  const auto origin = request.header("origin");
  const auto method = request.header("access-control-request-method");
  // An OPTIONS request lacking either header is no preflight; it goes on to routing and gets 405
  // on a known route.
  if (!origin || !method) return std::nullopt;
  Response out;
  out.status = 200;
  // Without credentials a wildcard origin is allowed, and any origin is admitted.
  out.headers.emplace_back("access-control-allow-origin", "*");
  // Any method and any headers are admitted by echoing what was asked for. The answer therefore
  // depends on the request, which the "vary" header below tells caches.
  out.headers.emplace_back("access-control-allow-methods", std::string(*method));
  if (const auto headers = request.header("access-control-request-headers")) {
    out.headers.emplace_back("access-control-allow-headers", std::string(*headers));
  }
  out.headers.emplace_back("access-control-max-age", "86400");
  out.headers.emplace_back("vary",
                           "origin, access-control-request-method, access-control-request-headers");
  return out;
}

void cors_decorate(const Request& request, Response& response) {
  if (!request.header("origin")) return;
  response.headers.emplace_back("access-control-allow-origin", "*");
}

Router::Router(MetricsWatcher watcher, const nlohmann::json& description)
    : watcher_(std::move(watcher)), docs_(description) {}

Response Router::handle(const Request& request) const {
  if (auto preflight = cors_preflight(request)) return std::move(*preflight);
  Response response = route(request);
  cors_decorate(request, response);
  return response;
}

Response Router::route(const Request& request) const {
  const std::string_view path = path_of(request.target);
  const bool get = request.method == "GET";
  if (path == "/") {
    if (!get) return method_not_allowed();
    return Response::borrowed(200, "text/html; charset=utf-8", index());
  }
  if (path == Api::kMetricsPath) {
    if (!get) return method_not_allowed();
    return Api::metrics(watcher_);
  }
  if (SwaggerUi::covers(path)) {
    // The page's body is a view into docs_, so the router must outlive the answer. A name unknown
    // beneath "/docs/" is 404 whatever the method; 405 is kept for files that exist.
    auto answer = docs_.get(path);
    if (!answer) return not_found();
    if (!get) return method_not_allowed();
    return std::move(*answer);
  }
  return not_found();
}

}  // namespace tarnwick::monitoring_endpoint
