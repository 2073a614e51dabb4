#include "qmk_logger/secret_arguments.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::qmk_logger {
namespace {

constexpr std::string_view kSecretOptions[] = {"--access-key", "--nats-password",
                                               "--nats-nkey-seed"};
constexpr std::string_view kSecretShortOption = "-k";
constexpr std::string_view kUrlOption = "--nats-url";

bool is_secret_option(std::string_view name) {
  return std::find(std::begin(kSecretOptions), std::end(kSecretOptions), name) !=
         std::end(kSecretOptions);
}

}  // namespace

std::vector<SecretArgument> secret_arguments(std::span<const std::string> args) {
  std::vector<SecretArgument> found;
  std::optional<SecretValue> next;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view text = args[i];
    if (next) {
      found.push_back({i, 0, *next});
      next.reset();
      continue;
    }
    if (text == "--") break;
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    std::optional<SecretValue> kind;
    if (text.starts_with("--") && is_secret_option(name)) {
      kind = SecretValue::Whole;
    } else if (text.starts_with("--") && name == kUrlOption) {
      kind = SecretValue::Url;
    }
    if (kind) {
      if (equals == std::string_view::npos) {
        next = kind;
      } else {
        found.push_back({i, equals + 1, *kind});
      }
    } else if (text == kSecretShortOption) {
      next = SecretValue::Whole;
    } else if (text.starts_with(kSecretShortOption)) {
      found.push_back({i, kSecretShortOption.size(), SecretValue::Whole});
    }
  }
  return found;
}

std::optional<std::pair<std::size_t, std::size_t>> url_password_range(std::string_view text) {
  // Judged on raw text, which need not be a valid URL: a password with an unencoded "/", "?",
  // "#" or "@" in it must not end the user information early, so everything from the first ":"
  // after the scheme up to the last "@" counts. Hiding a little too much is harmless here.
  const auto at = text.rfind('@');
  const auto scheme_end = text.substr(0, at).find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  if (at != std::string_view::npos) {
    const auto colon = text.substr(start, at - start).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{start + colon + 1, at};
  }
  // Without an "@", "user:password" reads as host and port and is refused for its port: what
  // follows the colon is a password unless it is a port.
  std::size_t host_end = start;
  if (start < text.size() && text[start] == '[') {
    const auto bracket = text.find(']', start);
    if (bracket != std::string_view::npos) host_end = bracket;
  }
  const auto colon = text.find(':', host_end);
  if (colon == std::string_view::npos) return std::nullopt;
  // A quoted text (as in a configuration error) keeps its closing quote.
  const bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
  const std::size_t end = quoted ? text.size() - 1 : text.size();
  if (colon + 1 >= end) return std::nullopt;
  const std::string_view after = text.substr(colon + 1, end - colon - 1);
  const std::string_view port = after.substr(0, after.find_first_of("/?#"));
  constexpr std::uint32_t kLargestPort = 65535;
  std::uint32_t value = 0;
  bool is_port = !port.empty();
  for (const char c : port) {
    if (c < '0' || c > '9') {
      is_port = false;
      break;
    }
    value =
        std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), kLargestPort + 1);
  }
  if (is_port && value <= kLargestPort) return std::nullopt;
  return std::pair{colon + 1, end};
}

}  // namespace tarnwick::qmk_logger
