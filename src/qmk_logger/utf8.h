#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one strict UTF-8 check of the program: no overlong forms, no surrogates, nothing above
// U+10FFFF. Every component that takes outside text (settings, the wire, modules, logs) checks it
// here, so a text is valid or not the same everywhere.
namespace tarnwick::qmk_logger {

// Length of the valid UTF-8 sequence that starts at `text[i]`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Whether the whole text is strict UTF-8. Fast on ASCII, which most texts are.
bool is_utf8(std::string_view text);

// The text with every byte that is not part of a valid sequence replaced by U+FFFD, one per byte.
std::string lossy_utf8(std::string_view text);

}  // namespace tarnwick::qmk_logger
