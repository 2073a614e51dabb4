#pragma once

#include <cstddef>
#include <string_view>

namespace qmk_logger {

// Length of the valid UTF-8 sequence that starts at `text[i]`, or 0 when none starts there.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Whether the whole text is strict UTF-8.
bool is_utf8(std::string_view text);

}  // namespace qmk_logger
