#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/node.h"

namespace tarnwick::config {

enum class ReadErrorKind {
  WrongKind,
  WrongValue,
  WrongLength,
  MissingField,
  DuplicateField,
  UnknownVariant,
  Custom,
};

// The failure of reading a value from the configuration tree: its kind, the key path from the
// record being read down to the failing node (outermost first) and the source of that node.
struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Custom;
  std::string found_kind;   // wrong kind / wrong value: "string", "integer", "a map", ...
  std::string found_value;  // the scalar's value as shown, or empty
  std::string expected;     // expectation text
  std::size_t length = 0;   // wrong length: the position found
  std::string name;         // missing / duplicate field: the key; unknown variant: the word
  std::vector<std::string> variants;  // unknown variant: the accepted words
  std::string message;                // custom message
  std::vector<std::string> path;
  std::optional<Source> source;

  static ReadError wrong_kind(const Node& found, std::string expected);
  static ReadError wrong_value(const Node& found, std::string expected);
  static ReadError wrong_length(std::size_t length, std::string expected);
  static ReadError missing_field(std::string key);
  static ReadError duplicate_field(std::string key);
  static ReadError unknown_variant(std::string word, std::vector<std::string> variants);
  static ReadError custom(std::string message);

  // The three steps an error takes on its way up.
  ReadError&& prefixed(std::string key) &&;
  ReadError&& sourced(const Source& source) &&;  // only when no source is set yet
  void prefix(std::string key);
  void set_source_if_none(const Source& source);

  // The kind's text with its found part and expectation, then the key path and the source, as
  // in: invalid type: found string "8", expected an unsigned 64-bit integer for key
  // "scheduler.channel_size" in YAML source text. Values under secret keys (access_key,
  // authentication, password, seed) are never shown, nor the password of a URL in a value.
  std::string display() const;
  // The same without the key path and source.
  std::string reason() const;
};

}  // namespace tarnwick::config
