#include "qmk_logger/secret_arguments.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace qmk_logger {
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

}  // namespace qmk_logger
