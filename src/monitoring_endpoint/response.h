#pragma once

// The transport-neutral request and answer that the routes deal in; the HTTP/1.1 and HTTP/2
// connections translate to and from them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::monitoring_endpoint {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", …
  std::string target;  // path with an optional query
  HeaderList headers;

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // lower-case names; content-length is the transport's business
  // The body: either held by `storage` or static data of the program (pages, embedded files).
  std::shared_ptr<const std::string> storage;
  std::string_view body;

  static Response owned(unsigned status, std::string_view content_type, std::string body);
  static Response borrowed(unsigned status, std::string_view content_type, std::string_view body);

  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace tarnwick::monitoring_endpoint
