/*
 * Finds the secrets among the arguments and overwrites them in place. secret_parts turns what
 * qmk_logger::secret_arguments reports into byte ranges, and overwrite_secrets computes them on
 * copies, then applies them to the real argument memory by index.
 */
#include "config/cli_secrets.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "config/nats_url.h"
#include "qmk_logger/secret_arguments.h"

namespace tarnwick::config {
namespace {

void add_whole(std::vector<SecretPart>& parts, std::size_t argument, std::size_t offset,
               std::size_t size) {
  // An empty value, where offset equals size, adds nothing, and the unsigned subtraction cannot
  // wrap.
  if (offset < size) parts.push_back({argument, offset, size - offset});
}

void add_url_password(std::vector<SecretPart>& parts, std::size_t argument, std::size_t offset,
                      std::string_view url) {
  const auto range = qmk_logger::url_password_range(url);
  // The range counts from the start of the URL, so the offset is added to reach its place in the
  // argument.
  if (range && range->second > range->first) {
    parts.push_back({argument, offset + range->first, range->second - range->first});
  }
}

}  // namespace

std::vector<SecretPart> secret_parts(const std::vector<std::string>& args) {
  std::vector<SecretPart> parts;
  for (const qmk_logger::SecretArgument& secret : qmk_logger::secret_arguments(args)) {
    const std::string_view text = args[secret.argument];
    if (secret.kind == qmk_logger::SecretValue::Whole) {
      add_whole(parts, secret.argument, secret.offset, text.size());
    } else {
      add_url_password(parts, secret.argument, secret.offset, text.substr(secret.offset));
    }
  }
  return parts;
}

void overwrite_secrets(std::span<char*> args) {
  std::vector<std::string> copies;
  copies.reserve(args.size());
  // A null pointer becomes an empty copy to keep the indices aligned.
  for (const char* arg : args) copies.emplace_back(arg == nullptr ? "" : arg);
  for (const SecretPart& part : secret_parts(copies)) {
    std::memset(args[part.argument] + part.offset, 'x', part.length);
  }
}

}  // namespace tarnwick::config
