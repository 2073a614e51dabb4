#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace tarnwick::config {

// NATS credentials: exactly one of three forms.
struct UserPassword {
  std::string user;
  std::string password;
  friend bool operator==(const UserPassword&, const UserPassword&) = default;
};

struct NKey {
  std::string seed;
  friend bool operator==(const NKey&, const NKey&) = default;
};

struct CredentialsFile {
  std::filesystem::path path;
  friend bool operator==(const CredentialsFile&, const CredentialsFile&) = default;
};

using Authentication = std::variant<UserPassword, NKey, CredentialsFile>;

// "UserPassword { user: \"<redacted>\", password: \"<redacted>\" }", "NKey { nkey: \"<redacted>\"
// }", "CredentialsFile { path: \"/x\" }": the secrets never appear, whatever their value.
std::string debug(const Authentication& authentication);

}  // namespace tarnwick::config
