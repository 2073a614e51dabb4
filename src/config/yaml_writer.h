#pragma once

#include <string>
#include <string_view>

#include "config/serialized.h"

// The YAML form of a written tree: one block-style document without markers, two spaces per
// level, never wrapped, non-ASCII characters as they are.
namespace tarnwick::config {

std::string to_yaml(const SerialRecord& record);

// How one text is written as a scalar: plain where a reader takes it back as the same text,
// single-quoted where it would be read as something else (null, a boolean, a number),
// double-quoted where it holds characters that need escapes.
std::string yaml_scalar(std::string_view text);

}  // namespace tarnwick::config
