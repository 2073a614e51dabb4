#pragma once

// Secrets given on the command line (the access key, the NATS password and NKey seed, a password
// in the NATS URL) stay readable by every local user in /proc/<pid>/cmdline for the life of the
// process. Once the arguments are copied, the program overwrites those parts of its own argument
// vector; the configuration file or the environment keeps them out of sight in the first place.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::config {

// A part of one argument: `argument` counts the arguments after the program name.
struct SecretPart {
  std::size_t argument = 0;
  std::size_t offset = 0;
  std::size_t length = 0;

  friend bool operator==(const SecretPart&, const SecretPart&) = default;
};

// The parts of the arguments (after the program name) that hold secrets, read in the parser's
// syntax: "--option value", "--option=value", "-k value", "-kvalue", and the password of a URL
// given to "--nats-url" either way. Nothing after "--". A value is taken as the option's even
// where the parser might refuse it: overwriting a little too much costs nothing.
std::vector<SecretPart> secret_parts(const std::vector<std::string>& args);

// Overwrites every secret part of the arguments (after the program name) in place with 'x'.
void overwrite_secrets(std::span<char*> args);

}  // namespace tarnwick::config
