#pragma once

#include <string_view>

// Fixed when the program is built (a source generated at every build).
namespace tarnwick {

// The source revision the program was built from: 40 lower-case hex digits.
std::string_view source_revision();
// "-dirty" for a build from a modified source tree, empty otherwise.
std::string_view revision_suffix();

}  // namespace tarnwick
