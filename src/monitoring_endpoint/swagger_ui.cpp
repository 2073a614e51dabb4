/*
 * Builds the API browser's page once and then serves it and the embedded files by path. The
 * constructor writes the title into the page as HTML and the description as a JavaScript value,
 * each with its own escaping. Lookups afterwards only read, and their answers borrow the bytes
 * instead of copying them.
 */
#include "monitoring_endpoint/swagger_ui.h"

#include "monitoring_endpoint/swagger_assets.h"

namespace tarnwick::monitoring_endpoint {

namespace {

// Works in a single pass over the input, so the "&" of an inserted entity is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The description with every schema's properties in their field order, as the UI lists them in
// the order written: our JSON objects keep their keys sorted, but each schema names all its
// properties as required, in field order. Properties not named there follow in sorted order.
nlohmann::ordered_json in_field_order(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(in_field_order(item));
    return out;
  }
  if (!value.is_object()) return nlohmann::ordered_json(value);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Every member is converted here first, "properties" included. That member is replaced further
  // down only if the object also has a "required" array; otherwise its sorted order stays.
  for (const auto& [key, item] : value.items()) out[key] = in_field_order(item);
  const auto properties = value.find("properties");
  const auto required = value.find("required");
  if (properties != value.end() && properties->is_object() && required != value.end() &&
      required->is_array()) {
    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    // With properties a, b, c and required [b, a], this loop adds b and a, and the next one adds
    // c. Required names that have no property are skipped.
    for (const auto& name : *required) {
      if (name.is_string() && properties->contains(name.get<std::string>())) {
        ordered[name.get<std::string>()] = in_field_order(properties->at(name.get<std::string>()));
      }
    }
    for (const auto& [key, item] : properties->items()) {
      if (!ordered.contains(key)) ordered[key] = in_field_order(item);
    }
    // Assigning to an existing key keeps its position among the object's other members.
    out["properties"] = std::move(ordered);
  }
  return out;
}

// JSON inside a script element: a "<" could close the element ("</script>"), so every one is
// written as its escape, which means the same inside a JSON string.
std::string script_json(const nlohmann::json& value) {
  // JSON has no "<" in its own syntax, so one found in this text is inside a string, where the
  // escape is valid. dump throws on text that is not UTF-8; Server::bind catches that and returns
  // its message.
  const std::string text = in_field_order(value).dump();
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

SwaggerUi::SwaggerUi(const nlohmann::json& description) {
  std::string title = "Swagger UI";
  // Each key is tested before it is read, because operator[] on a const JSON object must not be
  // given a missing key.
  if (description.contains("info") && description["info"].contains("title") &&
      description["info"]["title"].is_string()) {
    title = description["info"]["title"].get<std::string>();
  }
  page_ = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)html" +
          html_escape(title) +
          R"html(</title>
<link rel="stylesheet" type="text/css" href="/docs/swagger-ui.css">
<link rel="icon" type="image/png" href="/docs/favicon-32x32.png" sizes="32x32">
<link rel="icon" type="image/png" href="/docs/favicon-16x16.png" sizes="16x16">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/swagger-ui-bundle.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    spec: )html" +
          script_json(description) +
          R"html(,
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis],
    layout: "BaseLayout",
    oauth2RedirectUrl: window.location.origin + "/docs/oauth2-redirect.html"
  });
};
</script>
</body>
</html>
)html";
}

bool SwaggerUi::covers(std::string_view path) {
  if (!path.starts_with(kPrefix)) return false;
  // The character after the prefix decides: "/docs/x" is covered, "/docsx" is not. The size test
  // comes first, so the index is within the path.
  return path.size() == kPrefix.size() || path[kPrefix.size()] == '/';
}

std::optional<Response> SwaggerUi::get(std::string_view path) const {
  if (!covers(path)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty() || rest == "/" || rest == "/index.html") {
    // The body points into page_, so this object must outlive the answer.
    return Response::borrowed(200, "text/html; charset=utf-8", page_);
  }
  // covers has made sure that a non-empty rest begins with "/", so "/docs/swagger-ui.css" leaves
  // "swagger-ui.css" to compare with the file names.
  rest.remove_prefix(1);
  for (const EmbeddedFile& file : swagger_assets()) {
    if (file.name == rest) return Response::borrowed(200, file.content_type, file.bytes);
  }
  return std::nullopt;
}

}  // namespace tarnwick::monitoring_endpoint
