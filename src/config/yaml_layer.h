#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/node.h"

namespace tarnwick::config {

// The file layer: a YAML document whose top level is a map (an empty document is an empty
// layer). Plain scalars are typed by the YAML core schema; quoted scalars are texts; a value
// with a local tag (!custom 10.1.2.3) becomes the map {custom: value}. Duplicate keys are
// refused. The error is the YAML reader's message; a top level that is not a map is refused
// like a root of the wrong kind ("invalid type: found a sequence, expected struct Config ...").
std::expected<Node, std::string> yaml_layer(std::string_view text, const Source& source);

}  // namespace tarnwick::config
