/*
 * Builds the errors raised while configuration nodes are read and turns them into text. A factory
 * sets the kind and the members that kind needs, then the enclosing readers put their keys in
 * front of the path and offer their source while the error travels upwards. reason() words the
 * failure itself, and display() appends the joined path and the source to it.
 */
#include "config/read_error.h"

#include <fmt/format.h>

#include "config/debug_text.h"
#include "config/nats_url.h"

namespace tarnwick::config {

// The failing node's own source is stored at once, so a source offered later by an enclosing
// reader does not replace it.
ReadError ReadError::wrong_kind(const Node& found, std::string expected) {
  ReadError e;
  e.kind = ReadErrorKind::WrongKind;
  e.found_kind = found.found_kind();
  e.found_value = found.found_value();
  e.expected = std::move(expected);
  e.source = found.source();
  return e;
}

ReadError ReadError::wrong_value(const Node& found, std::string expected) {
  ReadError e = wrong_kind(found, std::move(expected));
  e.kind = ReadErrorKind::WrongValue;
  return e;
}

ReadError ReadError::wrong_length(std::size_t length, std::string expected) {
  ReadError e;
  e.kind = ReadErrorKind::WrongLength;
  e.length = length;
  e.expected = std::move(expected);
  return e;
}

ReadError ReadError::missing_field(std::string key) {
  ReadError e;
  e.kind = ReadErrorKind::MissingField;
  e.name = std::move(key);
  return e;
}

ReadError ReadError::duplicate_field(std::string key) {
  ReadError e;
  e.kind = ReadErrorKind::DuplicateField;
  e.name = std::move(key);
  return e;
}

ReadError ReadError::unknown_variant(std::string word, std::vector<std::string> variants) {
  ReadError e;
  e.kind = ReadErrorKind::UnknownVariant;
  e.name = std::move(word);
  e.variants = std::move(variants);
  return e;
}

ReadError ReadError::custom(std::string message) {
  ReadError e;
  e.kind = ReadErrorKind::Custom;
  e.message = std::move(message);
  return e;
}

// Readers add keys from the innermost outwards, so each new key goes to the front: "channel_size"
// first and "scheduler" after it give the path scheduler.channel_size.
void ReadError::prefix(std::string key) { path.insert(path.begin(), std::move(key)); }

// The first source wins. As errors rise from the inside out, that is the one closest to the
// failure.
void ReadError::set_source_if_none(const Source& s) {
  if (!source) source = s;
}

ReadError&& ReadError::prefixed(std::string key) && {
  prefix(std::move(key));
  return std::move(*this);
}

ReadError&& ReadError::sourced(const Source& s) && {
  set_source_if_none(s);
  return std::move(*this);
}

namespace {

// A match at any depth counts, so everything below such a key is covered too:
// nats.authentication.user is hidden because of its middle key.
bool secret_path(const std::vector<std::string>& path) {
  for (const auto& key : path) {
    if (key == "access_key" || key == "authentication" || key == "password" || key == "seed") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ReadError::reason() const {
  // A text in the wrong place may still be a server URL with its password (a whole `nats`
  // section written as the URL, say), so a password in it is hidden wherever it stands.
  auto found = [&] {
    if (found_value.empty()) return found_kind;
    // This relies on the keys gathered so far, so the text should be made once the enclosing
    // readers have added theirs.
    if (secret_path(path)) return found_kind + " <redacted>";
    return found_kind + " " + hide_url_password(found_value);
  };
  switch (kind) {
    case ReadErrorKind::WrongKind:
      return fmt::format("invalid type: found {}, expected {}", found(), expected);
    case ReadErrorKind::WrongValue:
      return fmt::format("invalid value: found {}, expected {}", found(), expected);
    case ReadErrorKind::WrongLength:
      return fmt::format("invalid length {}, expected {}", length, expected);
    case ReadErrorKind::MissingField:
      return fmt::format("missing field `{}`", name);
    case ReadErrorKind::DuplicateField:
      return fmt::format("duplicate field `{}`", name);
    case ReadErrorKind::UnknownVariant: {
      std::string list;
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) list += ", ";
        list += "`" + variants[i] + "`";
      }
      return fmt::format("unknown variant: found `{}`, expected one of {}",
                         hide_url_password(debug_escaped(name)), list);
    }
    case ReadErrorKind::Custom:
      return message;
  }
  // Every enumerator returns inside the switch; this line serves a kind outside the enumeration.
  return message;
}

std::string ReadError::display() const {
  std::string out = reason();
  if (!path.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) joined += '.';
      joined += path[i];
    }
    out += fmt::format(" for key \"{}\"", joined);
  }
  // A source of kind None is set but has nothing to name, so the " in ..." part is left out.
  if (source && source->kind != SourceKind::None) out += " in " + source->describe();
  return out;
}

}  // namespace tarnwick::config
