#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::config {

// A byte-size text such as "123", "10 KiB", "50.84 MB" or "1 Kb" (bits). With case_sensitive
// off a lone "b" after the number or prefix means bits; with it on it means bytes. The error is
// the message shown to the user.
std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view text,
                                                          bool case_sensitive);

// The written form: the largest unit in which the size is a whole number of thousandths
// ("50 MiB", "1.5 KB", "512 B").
std::string format_byte_size(std::uint64_t bytes);

}  // namespace tarnwick::config
