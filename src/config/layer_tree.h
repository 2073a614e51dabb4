#pragma once

#include <expected>
#include <string>

#include "config/config.h"
#include "config/node.h"

namespace tarnwick::config {

// A configuration written as a layer of the loader: every field with its key, absent optional
// values left out, durations as whole seconds, levels by their lower-case names, max_size in
// its unit form, a custom interface as the map {custom: address}. Fails only with
// "path contains invalid UTF-8 characters".
std::expected<Node, std::string> layer_tree(const Config& config, const Source& source);

}  // namespace tarnwick::config
