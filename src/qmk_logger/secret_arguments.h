#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Which command-line arguments carry secrets: the values of the access key, the NATS password and
// NKey seed options, and the NATS URL, which may hold a password. Both the start-up log line and
// the overwriting of the process's own argument vector read the command line through this one
// scan, so an option that becomes secret is hidden in both at once.
namespace tarnwick::qmk_logger {

enum class SecretValue {
  Whole,  // the whole value is secret
  Url,    // the value is a URL; only its password is secret
};

// The value of a secret option: from `offset` to the end of argument `argument`.
struct SecretArgument {
  std::size_t argument = 0;
  std::size_t offset = 0;
  SecretValue kind = SecretValue::Whole;

  friend bool operator==(const SecretArgument&, const SecretArgument&) = default;
};

// The secret values among the arguments (after the program name; indexes count from the first of
// them), read in the parser's syntax: "--option value", "--option=value", "-k value", "-kvalue".
// Nothing after "--". A value is taken as the option's even where the parser might refuse it:
// hiding a little too much costs nothing. Empty values are listed too.
std::vector<SecretArgument> secret_arguments(std::span<const std::string> args);

// Where a text that may be a URL holds what may be its password, as [first, last): the user
// information's password ("user:password@", with or without a scheme in front), or, in a text
// without "@", whatever follows the host's colon unless that is a port ("nats://u:pass" is not
// told apart from a host and a bad port). Works on raw text, so it also serves texts that do not
// parse as a URL at all.
std::optional<std::pair<std::size_t, std::size_t>> url_password_range(std::string_view text);

}  // namespace tarnwick::qmk_logger
