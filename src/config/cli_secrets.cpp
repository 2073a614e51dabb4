#include "config/cli_secrets.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "config/nats_url.h"

namespace tarnwick::cli {
namespace {

constexpr std::string_view kSecretOptions[] = {"--access-key", "--nats-password",
                                               "--nats-nkey-seed"};
constexpr std::string_view kSecretShortOption = "-k";
constexpr std::string_view kUrlOption = "--nats-url";

bool is_secret_option(std::string_view name) {
  return std::find(std::begin(kSecretOptions), std::end(kSecretOptions), name) !=
         std::end(kSecretOptions);
}

void add_whole(std::vector<SecretPart>& parts, std::size_t argument, std::size_t offset,
               std::size_t size) {
  if (offset < size) parts.push_back({argument, offset, size - offset});
}

void add_url_password(std::vector<SecretPart>& parts, std::size_t argument, std::size_t offset,
                      std::string_view url) {
  const auto range = config::url_password_range(url);
  if (range && range->second > range->first) {
    parts.push_back({argument, offset + range->first, range->second - range->first});
  }
}

}  // namespace

std::vector<SecretPart> secret_parts(const std::vector<std::string>& args) {
  std::vector<SecretPart> parts;
  enum class Next { Plain, Secret, Url } next = Next::Plain;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view text = args[i];
    if (next == Next::Secret) {
      add_whole(parts, i, 0, text.size());
      next = Next::Plain;
      continue;
    }
    if (next == Next::Url) {
      add_url_password(parts, i, 0, text);
      next = Next::Plain;
      continue;
    }
    if (text == "--") break;
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    if (text.starts_with("--") && is_secret_option(name)) {
      if (equals == std::string_view::npos) {
        next = Next::Secret;
      } else {
        add_whole(parts, i, equals + 1, text.size());
      }
    } else if (text.starts_with("--") && name == kUrlOption) {
      if (equals == std::string_view::npos) {
        next = Next::Url;
      } else {
        add_url_password(parts, i, equals + 1, text.substr(equals + 1));
      }
    } else if (text == kSecretShortOption) {
      next = Next::Secret;
    } else if (text.starts_with(kSecretShortOption)) {
      add_whole(parts, i, kSecretShortOption.size(), text.size());
    }
  }
  return parts;
}

void overwrite_secrets(std::span<char*> args) {
  std::vector<std::string> copies;
  copies.reserve(args.size());
  for (const char* arg : args) copies.emplace_back(arg == nullptr ? "" : arg);
  for (const SecretPart& part : secret_parts(copies)) {
    std::memset(args[part.argument] + part.offset, 'x', part.length);
  }
}

}  // namespace tarnwick::cli
