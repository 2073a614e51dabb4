/*
 * Writes the start-up banner to the log and masks secret values in the command line it shows. The
 * raw bytes of /proc/self/cmdline are split into arguments, passed through a masking step and only
 * then quoted into one debug line. Masking goes by the option names listed below, so a new secret
 * option has to be added there too.
 */
#include "qmk_logger/start_up.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "qmk_logger/debug_text.h"
#include "qmk_logger/log.h"
#include "qmk_logger/system_info.h"

namespace qmk_logger::start_up {
namespace {

constexpr std::string_view kTarget = "qmk_logger::start_up";
constexpr std::string_view kRedacted = "<redacted>";

// Options whose values are secrets and never reach a log line.
constexpr std::string_view kSecretOptions[] = {"--access-key", "--nats-password",
                                               "--nats-nkey-seed"};
constexpr std::string_view kSecretShortOption = "-k";
constexpr std::string_view kUrlOption = "--nats-url";

// Compares the whole name, so the caller must cut off "=value" first.
bool is_secret_option(std::string_view name) {
  return std::find(std::begin(kSecretOptions), std::end(kSecretOptions), name) !=
         std::end(kSecretOptions);
}

// A URL with the password of its user information replaced.
std::string redacted_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end =
      std::min(text.find_first_of("/?#", authority_start), text.size());
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  // The last '@' ends the user information, so a password that itself contains '@' is replaced
  // whole.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, authority_start + colon + 1)) + std::string(kRedacted) +
         std::string(text.substr(authority_start + at));
}

// The arguments as they may be shown: values of secret options and URL passwords replaced.
std::vector<std::string> shown_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown;
  shown.reserve(arguments.size());
  // Remembers that the previous argument was an option whose value comes as the next argument:
  // "--access-key abc" is shown as "--access-key <redacted>".
  enum class Next { Plain, Secret, Url } next = Next::Plain;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The first argument is the invocation name, and after "--" nothing is an option; both are
    // shown as they are.
    if (i == 0 || options_ended) {
      shown.push_back(argument);
      continue;
    }
    // Pending values are handled before the "--" test, so a "--" standing where a value is due
    // counts as that value and does not end the options.
    if (next == Next::Secret) {
      shown.emplace_back(kRedacted);
      next = Next::Plain;
      continue;
    }
    if (next == Next::Url) {
      shown.push_back(redacted_url(argument));
      next = Next::Plain;
      continue;
    }
    const std::string_view text = argument;
    if (text == "--") {
      options_ended = true;
      shown.push_back(argument);
      continue;
    }
    const auto equals = text.find('=');
    // Without '=' the position is npos and the name is the whole argument.
    const std::string_view name = text.substr(0, equals);
    if (text.starts_with("--") && is_secret_option(name)) {
      if (equals == std::string_view::npos) {
        next = Next::Secret;
        shown.push_back(argument);
      } else {
        shown.push_back(std::string(text.substr(0, equals + 1)) + std::string(kRedacted));
      }
    } else if (text.starts_with("--") && name == kUrlOption) {
      if (equals == std::string_view::npos) {
        next = Next::Url;
        shown.push_back(argument);
      } else {
        shown.push_back(std::string(text.substr(0, equals + 1)) +
                        redacted_url(text.substr(equals + 1)));
      }
    } else if (text == kSecretShortOption) {
      next = Next::Secret;
      shown.push_back(argument);
    } else if (text.starts_with(kSecretShortOption)) {
      // The value is attached to the short option: "-kabc" becomes "-k<redacted>".
      shown.push_back(std::string(kSecretShortOption) + std::string(kRedacted));
    } else {
      shown.push_back(argument);
    }
  }
  return shown;
}

}  // namespace

std::vector<std::string> parse_cmdline(std::string_view text) {
  std::vector<std::string> arguments;
  // Each argument ends with a NUL, so "a\0b\0" gives "a" and "b" with no empty one after them,
  // while an empty argument in the middle is kept. A last piece without its NUL is taken too.
  while (!text.empty()) {
    const auto end = text.find('\0');
    arguments.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return arguments;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // An unreadable file gives an empty list, and the banner then shows "Args { inner: [] }".
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_cmdline(text);
}

std::string arguments_debug(const std::vector<std::string>& arguments) {
  std::string out = "Args { inner: [";
  bool first = true;
  // Quoting comes after masking, so the masking compares the raw argument text and not its escaped
  // form.
  for (const std::string& argument : shown_arguments(arguments)) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(argument);
  }
  out += "] }";
  return out;
}

void log_start_up_text(std::string_view settings_debug, std::string_view program_name,
                       std::string_view version) {
  // A rule of dashes sets this start apart from earlier log output.
  QMK_INFO(kTarget, std::string(71, '-'));
  QMK_INFO(kTarget, "Starting up " + std::string(program_name) + " v" + std::string(version));
  system_info::log_system_info();
  QMK_DEBUG(kTarget, "With cli args: " + arguments_debug(process_arguments()));
  QMK_DEBUG(kTarget, "With settings: " + std::string(settings_debug));
}

}  // namespace qmk_logger::start_up
