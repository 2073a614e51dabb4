#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "nats_client/error.h"

namespace tarnwick::nats_client::detail {

// What a credentials file holds: the user JWT and the user's NKey seed (a secret).
struct Credentials {
  std::string jwt;
  std::string seed;
};

// Reads the blocks of a credentials file: the first line after a "-----BEGIN ... JWT-----"
// marker line is the JWT, the first after a "-----BEGIN ... SEED-----" marker is the seed. The
// error is the cause alone ("no user JWT found", "no user seed found").
std::expected<Credentials, std::string> parse_credentials(std::string_view text);

// Reads and parses the file (blocking: call it off the runtime threads). The error's text is
// "loading creds file '<path>': <cause>".
std::expected<Credentials, Error> load_credentials(const std::filesystem::path& path);

// The public key ("U...") of an NKey seed ("SU..."), or why the seed is not one.
std::expected<std::string, std::string> nkey_public_key(std::string_view seed);

}  // namespace tarnwick::nats_client::detail
