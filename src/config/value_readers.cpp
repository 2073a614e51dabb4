/*
 * Turns single nodes of the configuration tree into typed values, from flags, paths and bounded
 * integers to UUIDs, credentials, network interfaces and log levels. The integer readers for
 * counts, sizes, ports and seconds share one range check, and the text readers share one rule for
 * what counts as text. Where a value has a grammar of its own, the reader hands the text to a
 * parser that knows nothing of nodes. Such a parser cannot say where the text came from, so the
 * calling reader adds the node's source to the error.
 */
#include "config/value_readers.h"

#include <arpa/inet.h>

#include <array>
#include <limits>

#include "config/byte_size.h"
#include "config/env_layer.h"
#include "qmk_logger/filter.h"

namespace tarnwick::config {

namespace {

constexpr std::string_view kLevelMessage =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";
constexpr std::string_view kByteSizeExpected =
    "a string such as \"123\", \"123KiB\", \"50.84 MB\", or a positive integer smaller than "
    "18446744073709551616";
constexpr std::string_view kInterfaceExpected = "a valid network interface, like 10.10.10.10";
constexpr std::string_view kAuthenticationMessage =
    "data did not match any variant of untagged enum Authentication";

// Takes the error by value and fills in the source just where none is set, so a source recorded
// deeper down survives.
ReadError sourced(ReadError error, const Node& node) {
  error.set_source_if_none(node.source());
  return error;
}

// The text of a string or character node, or the original text of a value the loader typed.
std::optional<std::string> text_of(const Node& node) {
  if (node.kind() == Node::Kind::String || node.kind() == Node::Kind::Char) return node.text();
  if (node.original_text()) return *node.original_text();
  return std::nullopt;
}

// An integer node as an unsigned value no greater than max. 128-bit and floating-point numbers
// and every other kind are of the wrong kind.
ReadResult<std::uint64_t> read_unsigned(const Node& node, std::uint64_t min, std::uint64_t max,
                                        std::string_view expected) {
  // The kind is settled before the range, so a text or a float is reported as the wrong kind, and
  // an integer outside min..max as the wrong value.
  if (node.kind() != Node::Kind::Number) {
    return std::unexpected(ReadError::wrong_kind(node, std::string(expected)));
  }
  const Number& n = node.number_value();
  if (n.is_float() || n.is_128()) {
    return std::unexpected(ReadError::wrong_kind(node, std::string(expected)));
  }
  auto value = n.as_unsigned();
  // A number without an unsigned form fails here together with one out of range. With min 1, as
  // the non-zero readers pass, a 0 ends here too.
  if (!value || *value > max || *value < min) {
    return std::unexpected(ReadError::wrong_value(node, std::string(expected)));
  }
  return static_cast<std::uint64_t>(*value);
}

// Builds an error for a text that has no node at hand. The temporary string node is there to
// render found_value the same way as for a real node. No source is set; read_interface adds it
// through sourced.
ReadError string_value_error(std::string_view found, std::string expected) {
  ReadError e;
  e.kind = ReadErrorKind::WrongValue;
  e.found_kind = "string";
  e.found_value = Node::string(std::string(found)).found_value();
  e.expected = std::move(expected);
  return e;
}

std::optional<boost::asio::ip::address> parse_ip(const std::string& text) {
  // inet_pton reads a C string: an embedded NUL would hide what follows it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // IPv4 is tried before IPv6. inet_pton returns 1 just for a complete address and accepts no
  // surrounding white space, which is why parse_interface trims the part after the tag first.
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    return boost::asio::ip::address(boost::asio::ip::address_v4(v4));
  }
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    return boost::asio::ip::address(boost::asio::ip::address_v6(v6));
  }
  return std::nullopt;
}

}  // namespace

// Does no conversion: a quoted "true" is a string node and is refused.
ReadResult<bool> read_bool(const Node& node) {
  if (node.kind() == Node::Kind::Bool) return node.boolean_value();
  return std::unexpected(ReadError::wrong_kind(node, "a boolean"));
}

ReadResult<std::string> read_string(const Node& node) {
  if (auto text = text_of(node)) return *text;
  return std::unexpected(ReadError::wrong_kind(node, "a string"));
}

// An empty text passes and gives an empty path; read_server_ca relies on this to treat it as
// unset.
ReadResult<std::filesystem::path> read_path(const Node& node) {
  if (auto text = text_of(node)) return std::filesystem::path(*text);
  return std::unexpected(ReadError::wrong_kind(node, "path string"));
}

ReadResult<std::uint64_t> read_count(const Node& node) {
  return read_unsigned(node, 0, std::numeric_limits<std::uint64_t>::max(),
                       "an unsigned 64-bit integer");
}

ReadResult<std::uint64_t> read_nonzero_count(const Node& node) {
  return read_unsigned(node, 1, std::numeric_limits<std::uint64_t>::max(),
                       "a non-zero unsigned 64-bit integer");
}

// The upper bound is the limit of std::size_t itself, so the cast at the end loses nothing even
// where that type is narrower than 64 bits.
ReadResult<std::size_t> read_nonzero_size(const Node& node) {
  auto value = read_unsigned(node, 1, std::numeric_limits<std::size_t>::max(),
                             "a non-zero unsigned integer");
  if (!value) return std::unexpected(value.error());
  return static_cast<std::size_t>(*value);
}

// Port 0 is accepted. 65535 passes and 65536 is a wrong value, so the cast to 16 bits cannot cut
// anything off.
ReadResult<std::uint16_t> read_port(const Node& node) {
  auto value = read_unsigned(node, 0, 65535, "an unsigned 16-bit integer");
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint16_t>(*value);
}

ReadResult<std::chrono::seconds> read_seconds(const Node& node) {
  auto value = read_unsigned(node, 0, std::numeric_limits<std::uint64_t>::max(),
                             "a whole number of seconds (an unsigned 64-bit integer)");
  if (!value) return std::unexpected(value.error());
  // The clamp must come before the cast: a count above the signed 64-bit range would otherwise
  // turn negative. Any larger count is no error but yields kMaxSeconds.
  if (*value > static_cast<std::uint64_t>(kMaxSeconds.count())) return kMaxSeconds;
  return std::chrono::seconds(static_cast<std::int64_t>(*value));
}

// The length alone selects the form, and the switch strips the wrapping, so the loop below sees a
// body of either 32 or 36 characters.
std::expected<boost::uuids::uuid, std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  switch (text.size()) {
    case 32:
    case 36:
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(std::string(
            "invalid character: expected an opening '{' and a closing '}' around the braced "
            "form"));
      }
      // 38 characters are 36 plus the two braces; the substring drops both.
      body = text.substr(1, 36);
      break;
    case 45:
      if (!text.starts_with("urn:uuid:")) {
        return std::unexpected(std::string("invalid character: expected the prefix 'urn:uuid:'"));
      }
      // The prefix has 9 characters and 45 - 9 leaves the hyphenated 36. The prefix must be in
      // lower case, unlike the digits.
      body = text.substr(9);
      break;
    default:
      return std::unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " +
                             std::to_string(text.size()));
  }
  boost::uuids::uuid uuid{};
  // Counts hexadecimal digits, not characters. A body of 36 loses four positions to hyphens, so
  // both forms give 32 digits, and nibble / 2 stays within the 16 bytes.
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // Hyphens are required at these places in the long form. In the 32-character form a hyphen
    // fails as a non-digit. Reported positions count from 1 within the body, after a brace or
    // prefix has been removed.
    if (body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        return std::unexpected("invalid group separator: expected '-' at position " +
                               std::to_string(i + 1));
      }
      continue;
    }
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) {
      return std::unexpected("invalid character: expected a hexadecimal digit at position " +
                             std::to_string(i + 1));
    }
    auto& byte = uuid.data[nibble / 2];
    // The first digit of a pair sets the high half and the second is merged into it: "a7" gives
    // 0xA0, then 0xA0 | 7 = 0xA7.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return uuid;
}

// Two kinds of failure are kept apart: a node without text is the wrong kind, while a text that is
// no UUID carries the parser's reason.
ReadResult<boost::uuids::uuid> read_probe_id(const Node& node) {
  auto text = text_of(node);
  if (!text) return std::unexpected(ReadError::wrong_kind(node, "a UUID string"));
  auto uuid = parse_uuid(*text);
  if (!uuid)
    return std::unexpected(
        sourced(ReadError::custom("UUID parsing failed: " + uuid.error()), node));
  return *uuid;
}

// The parser's error is flattened to its display text, since a ReadError holds a message rather
// than a URL error.
ReadResult<NatsUrl> read_url(const Node& node) {
  auto text = read_string(node);
  if (!text) return std::unexpected(text.error());
  auto url = parse_nats_url(*text);
  if (!url) return std::unexpected(sourced(ReadError::custom(url.error().display()), node));
  return *url;
}

// Both an empty node and an empty text mean that no file is set, which lets a later layer blank
// out an earlier path. Other nodes without text are still errors.
ReadResult<std::optional<std::filesystem::path>> read_server_ca(const Node& node) {
  if (node.is_empty()) return std::optional<std::filesystem::path>{};
  auto path = read_path(node);
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(*path);
}

// Picks the first form whose keys are present with text values; further keys are ignored. A map
// with user and seed but no password therefore becomes an NKey. All failures share one fixed
// message, which repeats none of the values found.
ReadResult<Authentication> read_authentication(const Node& node) {
  auto fail = [&] {
    return std::unexpected(sourced(ReadError::custom(std::string(kAuthenticationMessage)), node));
  };
  if (!node.is_dict()) return fail();
  const auto& entries = node.entries();
  // An absent key and a value that is not text look the same to the checks below.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return text_of(it->second);
  };
  auto user = text("user");
  auto password = text("password");
  if (user && password) return UserPassword{*user, *password};
  if (auto seed = text("seed")) return NKey{*seed};
  if (auto path = text("path")) return CredentialsFile{*path};
  return fail();
}

// Works on a copy with ASCII letters in lower case, so "LocalHost" matches. Addresses are not
// harmed by this, since the hexadecimal digits of IPv6 have no case. Errors show the lowered text,
// not the one given.
ReadResult<NetworkInterface> parse_interface(std::string_view given) {
  std::string text(given);
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // The tag is 7 characters long, so substr(7) is valid even when nothing follows; the empty rest
  // then fails as an address. Because the rest is trimmed, the space after the tag is optional.
  if (text.size() > 6 && text.starts_with("!custom")) {
    std::string rest = text.substr(7);
    if (auto address = parse_ip(std::string(trim_unicode_space(rest)))) {
      return NetworkInterface::custom(*address);
    }
    return std::unexpected(string_value_error(rest, std::string(kInterfaceExpected)));
  }
  if (auto address = parse_ip(text)) return NetworkInterface::custom(*address);
  if (text == "localhost") return NetworkInterface::localhost();
  if (text == "allinterfaces") return NetworkInterface::all_interfaces();
  return std::unexpected(
      ReadError::unknown_variant(text, {"allinterfaces", "localhost", "!custom"}));
}

// The YAML layer turns a tagged scalar into the map {custom: address}. It is put back into the
// form "!custom address" here, so that one parser handles file, environment and command line
// spellings alike. A map with a second key is not taken for this form.
ReadResult<NetworkInterface> read_interface(const Node& node) {
  std::optional<std::string> text;
  if (node.is_dict() && node.entries().size() == 1 && node.entries().begin()->first == "custom") {
    if (auto address = text_of(node.entries().begin()->second)) text = "!custom " + *address;
  }
  if (!text) text = text_of(node);
  if (!text) return std::unexpected(ReadError::wrong_kind(node, "a string"));
  auto result = parse_interface(*text);
  if (!result) return std::unexpected(sourced(result.error(), node));
  return *result;
}

// The filter is parsed to reject a bad one early, but the parsed form is dropped and the text is
// returned as written.
ReadResult<std::optional<std::string>> read_global_filter(const Node& node) {
  if (node.is_empty()) return std::optional<std::string>{};
  auto text = read_string(node);
  if (!text) return std::unexpected(text.error());
  auto parsed = qmk_logger::parse_filter(*text);
  if (!parsed) return std::unexpected(sourced(ReadError::custom(parsed.error()), node));
  return std::optional<std::string>(*text);
}

std::expected<qmk_logger::Level, std::string> parse_level(std::string_view text) {
  using qmk_logger::Level;
  // An empty text is a valid level here and means Error, not Off.
  if (text.empty()) return Level::Error;
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) {
    // Strips leading zeros but keeps the last digit: "003" becomes "3" and gives Info, "000"
    // becomes "0" and gives Off. A number above 5 falls through to the words, matches none and
    // gets the common error.
    std::size_t first = 0;
    while (first + 1 < digits.size() && digits[first] == '0') ++first;
    digits = digits.substr(first);
    if (digits.size() == 1 && digits[0] <= '5') {
      // Indexed by the digit, so the order of the entries is the meaning of the numbers.
      static constexpr std::array<Level, 6> kByNumber = {Level::Off,  Level::Error, Level::Warn,
                                                         Level::Info, Level::Debug, Level::Trace};
      return kByNumber[static_cast<std::size_t>(digits[0] - '0')];
    }
  }
  // Lowers the whole text, sign included, so "+3" is accepted above but "+info" matches no word.
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::unexpected(std::string(kLevelMessage));
}

// The text form is needed even for numeric levels: a number node that kept no original text is
// refused as the wrong kind.
ReadResult<qmk_logger::Level> read_level(const Node& node) {
  auto text = text_of(node);
  if (!text) return std::unexpected(ReadError::wrong_kind(node, "a string"));
  auto level = parse_level(*text);
  if (!level) return std::unexpected(sourced(ReadError::custom(level.error()), node));
  return *level;
}

// A number is taken as a count of bytes, and any other node must supply a text with an optional
// unit. The number is checked first, so its original text is not consulted.
ReadResult<std::uint64_t> read_byte_size(const Node& node) {
  if (node.kind() == Node::Kind::Number) {
    const Number& n = node.number_value();
    auto value = n.as_unsigned();
    if (n.is_float() || !value) {
      return std::unexpected(ReadError::wrong_kind(node, std::string(kByteSizeExpected)));
    }
    // Unlike read_unsigned, this does not refuse a 128-bit number by its kind. Its value decides:
    // 18446744073709551615 passes and the next integer is a wrong value.
    if (*value > std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(ReadError::wrong_value(node, std::string(kByteSizeExpected)));
    }
    return static_cast<std::uint64_t>(*value);
  }
  auto text = text_of(node);
  if (!text) return std::unexpected(ReadError::wrong_kind(node, std::string(kByteSizeExpected)));
  auto size = parse_byte_size(*text, false);
  if (!size) return std::unexpected(sourced(ReadError::custom(size.error()), node));
  return *size;
}

}  // namespace tarnwick::config
