#pragma once

#include <string_view>

namespace tarnwick::monitoring_endpoint {

// The index page at "/": one fixed document with a button to the API documentation (focused on
// load, so that Enter opens it) and one to the raw metrics.
std::string_view index();

}  // namespace tarnwick::monitoring_endpoint
