#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"

// The written tree of a configuration: its fields in their fixed order, absent optionals left
// out, every value in its text form. Both printers walk this one tree.
namespace tarnwick::config {

struct SerialField;
using SerialRecord = std::vector<SerialField>;

// An enumeration variant that carries a value: the YAML writer shows it as a tagged scalar,
// the dotenv writer cannot write it.
struct TaggedScalar {
  std::string tag;  // "!custom"
  std::string text;
  friend bool operator==(const TaggedScalar&, const TaggedScalar&) = default;
};

struct SerialValue {
  std::variant<std::string, std::uint64_t, bool, TaggedScalar, SerialRecord> value;
};

struct SerialField {
  std::string key;
  SerialValue value;
};

// Whole seconds, rounded to the nearest second with a half second rounded up.
std::uint64_t whole_seconds(std::chrono::nanoseconds duration);

// Fails with "path contains invalid UTF-8 characters" for a path that is not valid UTF-8.
std::expected<SerialRecord, std::string> serialize(const Config& config);

}  // namespace tarnwick::config
