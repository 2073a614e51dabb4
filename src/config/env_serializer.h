#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/serialized.h"

// The dotenv writer: one line per leaf, "<prefix><key path joined by the separator>=<value>".
// It knows nothing of the configuration; the tree's walk drives it field by field.
namespace tarnwick::config {

struct PrefixError {
  enum class Kind { InvalidStart, InvalidCharacter };
  Kind kind;
  std::size_t position = 0;  // InvalidCharacter: counted in characters from 0
  std::string character;     // the offending character (UTF-8)

  // "expected ASCII letter, found: 1" / "invalid character at position 2: -".
  std::string display() const;
};

struct SeparatorError {
  enum class Kind { Empty, InvalidCharacter };
  Kind kind;
  std::size_t position = 0;
  std::string character;
};

struct EnvSerializerError {
  enum class Kind {
    ValueWhenKeyExpected,
    KeyWhenValueExpected,
    KeyContainsWhitespace,
    InvalidPrefix,
    UnsupportedType,
    Io,
    InvalidUtf8,
    CustomMessage,
  };
  Kind kind;
  std::string detail;  // the carried text: prefix error, type, output or conversion error, message

  std::string display() const;
};

class EnvSerializer {
 public:
  // An empty prefix and the separator "__".
  EnvSerializer() = default;

  std::expected<EnvSerializer, PrefixError> with_prefix(std::string_view prefix) const;
  std::expected<EnvSerializer, SeparatorError> with_separator(std::string_view separator) const;

  // The serialization operations.
  void begin_record() {}
  std::expected<void, EnvSerializerError> field(std::string_view key, const SerialValue& value);
  void end_record();
  std::expected<void, EnvSerializerError> serialize_str(std::string_view text);
  std::expected<void, EnvSerializerError> serialize_u64(std::uint64_t value);
  std::expected<void, EnvSerializerError> serialize_bool(bool value);
  std::expected<void, EnvSerializerError> serialize_value(const SerialValue& value);

  // Backslashes doubled, then double quotes escaped, then the whole in double quotes.
  static std::string quote(std::string_view text);

  const std::string& prefix() const { return prefix_; }
  const std::string& separator() const { return separator_; }
  const std::vector<std::string>& key_stack() const { return keys_; }

 private:
  friend std::expected<std::string, EnvSerializerError> to_dotenv(EnvSerializer serializer,
                                                                  const SerialRecord& record);
  std::expected<void, EnvSerializerError> write_line(std::string_view value);

  std::string prefix_;
  std::string separator_ = "__";
  std::vector<std::string> keys_;
  bool expecting_value_ = false;
  std::string output_;
};

// One run over a record; on any error the partial output is dropped.
std::expected<std::string, EnvSerializerError> to_dotenv(EnvSerializer serializer,
                                                         const SerialRecord& record);

}  // namespace tarnwick::config
