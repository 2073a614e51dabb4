/*
 * Finds headers for requests and responses through one shared search, and builds responses whose
 * body is either kept alive by the response or only pointed at.
 */
#include "monitoring_endpoint/response.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::monitoring_endpoint {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> find(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find(headers, name);
}

Response Response::owned(unsigned status, std::string_view content_type, std::string body) {
  Response out;
  out.status = status;
  out.headers.emplace_back("content-type", std::string(content_type));
  out.storage = std::make_shared<const std::string>(std::move(body));
  // The view points into the shared heap string, so it stays valid when the response is copied or
  // moved.
  out.body = *out.storage;
  return out;
}

Response Response::borrowed(unsigned status, std::string_view content_type, std::string_view body) {
  Response out;
  out.status = status;
  out.headers.emplace_back("content-type", std::string(content_type));
  out.body = body;
  return out;
}

}  // namespace tarnwick::monitoring_endpoint
