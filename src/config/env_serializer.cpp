#include "config/env_serializer.h"

#include "config/cli_values.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {
namespace {

using Kind = EnvSerializerError::Kind;

std::unexpected<EnvSerializerError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(EnvSerializerError{kind, std::move(detail)});
}

// Splits UTF-8 text into characters (each as its bytes); invalid bytes stand alone.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80             ? 1
                         : (c & 0xE0) == 0xC0 ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps substr within
    // bounds and the pieces equal to the input when joined.
    if (i + length > text.size()) length = 1;
    out.emplace_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// Expects one non-empty piece from characters(); its size selects the mask for the lead byte.
// Continuation bytes are not verified here, so the result is meaningful only for valid UTF-8.
std::uint32_t code_point(std::string_view character) {
  const auto c = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return c;
  std::uint32_t code = c & (character.size() == 2 ? 0x1F : character.size() == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < character.size(); ++k) {
    code = (code << 6) | (static_cast<unsigned char>(character[k]) & 0x3F);
  }
  return code;
}

// White space in the Unicode sense (property White_Space).
bool is_white_space(std::uint32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
         code == 0x202F || code == 0x205F || code == 0x3000;
}

bool is_ascii_letter(std::string_view c) {
  return c.size() == 1 && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

bool is_ascii_digit(std::string_view c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }

}  // namespace

std::string PrefixError::display() const {
  if (kind == Kind::InvalidStart) return "expected ASCII letter, found: " + character;
  return "invalid character at position " + std::to_string(position) + ": " + character;
}

std::string EnvSerializerError::display() const {
  switch (kind) {
    case Kind::ValueWhenKeyExpected:
      return "tried to serialize a value when a key was expected";
    case Kind::KeyWhenValueExpected:
      return "tried to serialize a key when a value was expected";
    case Kind::KeyContainsWhitespace:
      return "tried to serialize a key with contained whitespace";
    case Kind::InvalidPrefix:
      return "invalid prefix: " + detail;
    case Kind::UnsupportedType:
      return "unsupported type: " + detail;
    case Kind::Io:
      return "io error: " + detail;
    case Kind::InvalidUtf8:
      return "invalid utf8: " + detail;
    case Kind::CustomMessage:
      // The message is carried whole in detail and gets no introduction.
      break;
  }
  return detail;
}

std::expected<EnvSerializer, PrefixError> EnvSerializer::with_prefix(
    std::string_view prefix) const {
  // Works on characters rather than bytes, so an error can show a complete multi-byte character.
  // An empty prefix passes both checks; "_A" fails the first one, since an underscore may not
  // lead.
  const std::vector<std::string> chars = characters(prefix);
  if (!chars.empty() && !is_ascii_letter(chars.front())) {
    return std::unexpected(PrefixError{PrefixError::Kind::InvalidStart, 0, chars.front()});
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!is_ascii_letter(chars[i]) && !is_ascii_digit(chars[i]) && chars[i] != "_") {
      return std::unexpected(PrefixError{PrefixError::Kind::InvalidCharacter, i, chars[i]});
    }
  }
  // The settings go into a copy and this object stays as it was, so a refused prefix changes
  // nothing and calls can be chained.
  EnvSerializer copy = *this;
  copy.prefix_ = std::string(prefix);
  return copy;
}

std::expected<EnvSerializer, SeparatorError> EnvSerializer::with_separator(
    std::string_view separator) const {
  if (separator.empty()) return std::unexpected(SeparatorError{SeparatorError::Kind::Empty, 0, {}});
  const std::vector<std::string> chars = characters(separator);
  // Any number of underscores is accepted: "_" and "___" pass, while "_-" is refused at position
  // 1.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != "_") {
      return std::unexpected(SeparatorError{SeparatorError::Kind::InvalidCharacter, i, chars[i]});
    }
  }
  EnvSerializer copy = *this;
  copy.separator_ = std::string(separator);
  return copy;
}

std::string EnvSerializer::quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Takes the value already rendered, quotes included. With the prefix "TARNWICK__" and the keys
// nats and client_name the line reads TARNWICK__nats__client_name="tarnwick"; key letters keep
// their case.
std::expected<void, EnvSerializerError> EnvSerializer::write_line(std::string_view value) {
  if (keys_.empty()) return fail(Kind::ValueWhenKeyExpected);
  std::string line = prefix_;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (i != 0) line += separator_;
    line += keys_[i];
  }
  line += '=';
  line += value;
  line += '\n';
  output_ += line;
  // Drops the leaf's own key, leaving the stack at the enclosing record for the next field.
  keys_.pop_back();
  return {};
}

std::expected<void, EnvSerializerError> EnvSerializer::serialize_str(std::string_view text) {
  // In key position the text is only pushed and nothing is written. White space is refused before
  // the push, so a bad key never reaches the stack.
  if (!expecting_value_) {
    for (const auto& c : characters(text)) {
      if (is_white_space(code_point(c))) return fail(Kind::KeyContainsWhitespace);
    }
    keys_.emplace_back(text);
    expecting_value_ = true;
    return {};
  }
  return write_line(quote(text));
}

// Numbers are written without quotes and cannot serve as keys.
std::expected<void, EnvSerializerError> EnvSerializer::serialize_u64(std::uint64_t value) {
  if (!expecting_value_) return fail(Kind::ValueWhenKeyExpected);
  return write_line(std::to_string(value));
}

// Going through serialize_str means a boolean value comes out quoted, as "true" with its quotes,
// unlike a number.
std::expected<void, EnvSerializerError> EnvSerializer::serialize_bool(bool value) {
  return serialize_str(value ? "true" : "false");
}

void EnvSerializer::end_record() {
  // The outermost record was entered without a key, so its stack is already empty here, and
  // pop_back on an empty vector is undefined.
  if (!keys_.empty()) keys_.pop_back();
}

std::expected<void, EnvSerializerError> EnvSerializer::field(std::string_view key,
                                                             const SerialValue& value) {
  // The previous field left the flag set; without this reset the key would be written as a value.
  expecting_value_ = false;
  if (auto pushed = serialize_str(key); !pushed) return pushed;
  expecting_value_ = true;
  return serialize_value(value);
}

// Scalars end in one line, records recurse through field. An empty record writes nothing and only
// removes its key. The first error stops the walk and leaves the stack as it is, since to_dotenv
// then discards the serializer.
std::expected<void, EnvSerializerError> EnvSerializer::serialize_value(const SerialValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return serialize_str(*text);
  if (const auto* number = std::get_if<std::uint64_t>(&value.value)) {
    return serialize_u64(*number);
  }
  if (const auto* flag = std::get_if<bool>(&value.value)) return serialize_bool(*flag);
  if (std::holds_alternative<TaggedScalar>(value.value)) {
    return fail(Kind::UnsupportedType, "newtype within enum");
  }
  begin_record();
  for (const auto& inner : std::get<SerialRecord>(value.value)) {
    if (auto written = field(inner.key, inner.value); !written) return written;
  }
  end_record();
  return {};
}

std::expected<std::string, EnvSerializerError> to_dotenv(EnvSerializer serializer,
                                                         const SerialRecord& record) {
  serializer.output_.clear();
  serializer.output_.reserve(128);
  serializer.keys_.clear();
  serializer.expecting_value_ = false;
  serializer.begin_record();
  for (const auto& field : record) {
    if (auto written = serializer.field(field.key, field.value); !written) {
      return std::unexpected(written.error());
    }
  }
  serializer.end_record();
  if (!qmk_logger::is_utf8(serializer.output_)) {
    return std::unexpected(
        EnvSerializerError{Kind::InvalidUtf8, "invalid utf-8 sequence in the output"});
  }
  return std::move(serializer.output_);
}

}  // namespace tarnwick::config
