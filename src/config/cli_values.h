#pragma once

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli.h"
#include "config/nats_url.h"
#include "config/network_interface.h"
#include "qmk_logger/config.h"

// Our own parsers for every command-line value. The parser library only splits the command
// line; its conversions would accept hexadecimal, octal, "-1" as a huge unsigned number or
// "yes" as a boolean.
namespace tarnwick::config {

// Why a value was refused: a reason, or a list of the words that would have been accepted.
struct ValueError {
  std::string reason;
  std::vector<std::string> possible_values;

  static ValueError because(std::string reason) { return {std::move(reason), {}}; }
  static ValueError one_of(std::vector<std::string> words) { return {{}, std::move(words)}; }
};

template <typename T>
using ValueResult = std::expected<T, ValueError>;

// Any valid UTF-8.
ValueResult<std::string> parse_text(std::string_view text);
// Exactly "true" or "false".
ValueResult<bool> parse_bool(std::string_view text);
// Decimal digits with an optional leading "+", up to 2^64 - 1. The reasons are "cannot parse
// integer from empty string", "invalid digit found in string" and "number too large to fit in
// target type".
ValueResult<std::uint64_t> parse_u64(std::string_view text);
// The same, as whole seconds.
ValueResult<std::chrono::seconds> parse_seconds(std::string_view text);
// A decimal integer (a sign allowed) in 0..=65535.
ValueResult<std::uint16_t> parse_port(std::string_view text);
// A decimal integer above zero that fits a size_t.
ValueResult<std::uint64_t> parse_nonzero_size(std::string_view text);
ValueResult<boost::uuids::uuid> cli_parse_uuid(std::string_view text);
ValueResult<config::NatsUrl> parse_url(std::string_view text);
// The option text is read as a YAML document holding one scalar (a tag is dropped), then by
// the network interface rule.
ValueResult<config::NetworkInterface> cli_parse_interface(std::string_view text);
// Exactly one of the six level words.
ValueResult<qmk_logger::Level> cli_parse_level(std::string_view text);
// A byte-size text, with "b" meaning bytes.
ValueResult<std::uint64_t> parse_byte_size(std::string_view text);
// Checked by the logging package's filter parser; the text itself is kept.
ValueResult<std::string> parse_global_filter(std::string_view text);
ValueResult<ConfigFormat> parse_format(std::string_view text);
// Compared without regard to case; anything unknown selects Module. Never refused.
KeyPairType parse_keypair_type(std::string_view text);

}  // namespace tarnwick::config
