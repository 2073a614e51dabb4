/*
 * Converts the raw text of an option into a typed value, or into a ValueError that says why it was
 * refused. The number parsers check the digits themselves and leave the arithmetic to
 * std::from_chars; the seconds and non-zero parsers add their own limit to parse_u64. UUIDs, URLs,
 * byte sizes and interfaces go to the config readers, whose errors are turned into a ValueError.
 * The functions share no changing state and can be called in any order.
 */
#include "config/cli_values.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "config/byte_size.h"
#include "config/read_error.h"
#include "config/value_readers.h"
#include "qmk_logger/filter.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Also true for empty text, so callers test for that separately.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

ValueResult<std::string> parse_text(std::string_view text) {
  // invalid_value in the command-line parser compares this reason word for word, so the two must
  // change together.
  if (!qmk_logger::is_utf8(text)) return std::unexpected(ValueError::because("invalid UTF-8"));
  return std::string(text);
}

ValueResult<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(ValueError::one_of({"true", "false"}));
}

ValueResult<std::uint64_t> parse_u64(std::string_view text) {
  // Has to come before front(), which is undefined on an empty view.
  if (text.empty()) return std::unexpected(ValueError::because(std::string(kEmpty)));
  std::string_view digits = text;
  // std::from_chars does not accept "+", so one is removed here. "+5" gives 5, while "+" and "++5"
  // are reported as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !all_digits(digits)) {
    return std::unexpected(ValueError::because(std::string(kInvalidDigit)));
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 18446744073709551615 is the last value that fits; one more ends here.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(ValueError::because(std::string(kTooLarge)));
  }
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected(ValueError::because(std::string(kInvalidDigit)));
  }
  return value;
}

ValueResult<std::chrono::seconds> parse_seconds(std::string_view text) {
  auto value = parse_u64(text);
  if (!value) return std::unexpected(value.error());
  // Durations are held in a signed count; saturate instead of wrapping, as the readers do.
  const auto max = static_cast<std::uint64_t>(config::kMaxSeconds.count());
  // The minimum is taken while both numbers are unsigned, so the cast to a signed count cannot
  // turn negative.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*value, max)));
}

ValueResult<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(ValueError::because(std::string(kEmpty)));
  std::string_view digits = text;
  bool negative = false;
  // A minus is taken here, unlike in parse_u64: "-0" is port 0, and "-5" gets a message about the
  // range instead of one about a digit.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !all_digits(digits)) {
    return std::unexpected(ValueError::because(std::string(kInvalidDigit)));
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Numbers outside the signed 64-bit range get the too large or too small wording, and the others
  // the port range wording below. A negative number may be one larger in magnitude:
  // 9223372036854775808 is too large, but with a minus it passes on to the next check. On overflow
  // from_chars leaves magnitude at 0, so the error code must be tested as well.
  if (ec == std::errc::result_out_of_range || magnitude > limit + (negative ? 1 : 0)) {
    return std::unexpected(ValueError::because(std::string(negative ? kTooSmall : kTooLarge)));
  }
  if (negative && magnitude != 0) {
    // Leading zeros are dropped, so "-007" is shown as "-7". The search finds a digit because
    // magnitude is not zero.
    std::string shown = "-" + std::string(digits.substr(digits.find_first_not_of('0')));
    return std::unexpected(ValueError::because(shown + " is not in 0..=65535"));
  }
  // Leading zeros do not count here either: "0080" is port 80, and "070000" is reported as 70000.
  if (magnitude > 65535) {
    return std::unexpected(ValueError::because(std::to_string(magnitude) + " is not in 0..=65535"));
  }
  (void)end;
  return static_cast<std::uint16_t>(magnitude);
}

ValueResult<std::uint64_t> parse_nonzero_size(std::string_view text) {
  auto value = parse_u64(text);
  if (!value) return std::unexpected(value.error());
  // Compares the number and not the text, so "0", "+0" and "000" are all refused.
  if (*value == 0) {
    return std::unexpected(ValueError::because("number would be zero for non-zero type"));
  }
  return value;
}

ValueResult<boost::uuids::uuid> cli_parse_uuid(std::string_view text) {
  auto id = config::parse_uuid(text);
  if (!id) return std::unexpected(ValueError::because(id.error()));
  return *id;
}

ValueResult<config::NatsUrl> parse_url(std::string_view text) {
  auto url = config::parse_nats_url(text);
  // Only the fixed phrase is shown: the parser's own fault may quote a password.
  if (!url) return std::unexpected(ValueError::because(url.error().display()));
  return *url;
}

ValueResult<config::NetworkInterface> cli_parse_interface(std::string_view text) {
  std::string scalar;
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    // Exactly one document is accepted; none and several get different messages.
    if (documents.size() != 1) {
      return std::unexpected(ValueError::because(
          documents.empty() ? "the value holds no YAML document"
                            : "deserializing from YAML containing more than one document is "
                              "not supported"));
    }
    const YAML::Node& node = documents.front();
    // Null, maps and sequences are each named in the message, since only a scalar has text to read
    // as an interface.
    if (!node.IsScalar()) {
      return std::unexpected(ValueError::because(
          node.IsNull() ? "invalid type: unit value, expected a string"
                        : (node.IsMap() ? "invalid type: map, expected a string"
                                        : "invalid type: sequence, expected a string")));
    }
    // Scalar() gives the text without YAML quotes, so a quoted and a plain value read the same.
    scalar = node.Scalar();
  } catch (const YAML::Exception& error) {
    return std::unexpected(ValueError::because(error.what()));
  }
  auto interface = config::parse_interface(scalar);
  if (!interface) {
    const config::ReadError& error = interface.error();
    if (error.kind == config::ReadErrorKind::WrongValue) {
      // The rest after "!custom", as written (not trimmed).
      const std::string rest = ascii_lower(scalar).substr(std::string_view("!custom").size());
      return std::unexpected(
          ValueError::because("invalid value: " + rest + ", expected " + error.expected));
    }
    if (error.kind == config::ReadErrorKind::UnknownVariant) {
      std::string expected;
      // The comma goes before every variant but the first: variants a and b give "`a`, `b`".
      for (const auto& variant : error.variants) {
        expected += (expected.empty() ? "`" : ", `") + variant + "`";
      }
      return std::unexpected(
          ValueError::because("unknown variant `" + error.name + "`, expected one of " + expected));
    }
    return std::unexpected(ValueError::because(error.reason()));
  }
  return *interface;
}

ValueResult<qmk_logger::Level> cli_parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, qmk_logger::Level> kLevels[] = {
      {"trace", qmk_logger::Level::Trace}, {"debug", qmk_logger::Level::Debug},
      {"info", qmk_logger::Level::Info},   {"warn", qmk_logger::Level::Warn},
      {"error", qmk_logger::Level::Error}, {"off", qmk_logger::Level::Off},
  };
  // The comparison is exact, so "INFO" is refused, unlike the key pair types below.
  for (const auto& [word, level] : kLevels) {
    if (text == word) return level;
  }
  return std::unexpected(ValueError::one_of({"trace", "debug", "info", "warn", "error", "off"}));
}

ValueResult<std::uint64_t> parse_byte_size(std::string_view text) {
  auto bytes = config::parse_byte_size(text, /*case_sensitive=*/true);
  if (!bytes) return std::unexpected(ValueError::because(bytes.error()));
  return *bytes;
}

ValueResult<std::string> parse_global_filter(std::string_view text) {
  if (!qmk_logger::is_utf8(text)) return std::unexpected(ValueError::because("invalid UTF-8"));
  // Parsed only to find errors; the parsed filter is dropped and the text returned.
  auto filter = qmk_logger::parse_filter(text);
  if (!filter) return std::unexpected(ValueError::because(filter.error()));
  return std::string(text);
}

ValueResult<ConfigFormat> parse_format(std::string_view text) {
  if (text == "dotenv") return ConfigFormat::Dotenv;
  if (text == "yaml") return ConfigFormat::Yaml;
  return std::unexpected(ValueError::one_of({"dotenv", "yaml"}));
}

KeyPairType parse_keypair_type(std::string_view text) {
  static constexpr std::pair<std::string_view, KeyPairType> kTypes[] = {
      {"server", KeyPairType::Server},     {"cluster", KeyPairType::Cluster},
      {"operator", KeyPairType::Operator}, {"account", KeyPairType::Account},
      {"user", KeyPairType::User},         {"service", KeyPairType::Service},
      {"curve", KeyPairType::Curve},
  };
  // The words in the table are lower case, so "Server" and "SERVER" both match "server".
  const std::string lower = ascii_lower(text);
  for (const auto& [word, type] : kTypes) {
    if (lower == word) return type;
  }
  // Module has no row in the table: the word "module" arrives here just as an unknown or empty one
  // does.
  return KeyPairType::Module;
}

}  // namespace tarnwick::config
