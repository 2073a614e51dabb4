#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::momo {

// The quoted debug form of a text: in double quotes, with backslashes, quotes and control
// characters escaped, and bytes that are not UTF-8 written as \xHH. The logger's form, so that a
// text in an error reads as it does in a log line.
std::string debug_quote(std::string_view text);

// The quoted debug form of a path, as paths appear in the module runtime's logs and errors.
std::string debug_path(const std::filesystem::path& path);

}  // namespace tarnwick::momo
