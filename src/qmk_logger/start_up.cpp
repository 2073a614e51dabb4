/*
 * Writes the start banner to the log. The command line goes from process_arguments through
 * parse_cmdline to arguments_debug, which masks secrets in a copy before quoting each argument.
 * The settings text gets no masking here: it is logged exactly as the caller passes it.
 */
#include "qmk_logger/start_up.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "qmk_logger/debug_text.h"
#include "qmk_logger/log.h"
#include "qmk_logger/secret_arguments.h"
#include "qmk_logger/system_info.h"

namespace tarnwick::qmk_logger {
namespace {

constexpr std::string_view kTarget = "qmk_logger::start_up";
constexpr std::string_view kRedacted = "<redacted>";

// A URL with its password replaced; judged as the error reports judge it, so that a password
// holding an unencoded "/" or "@" is hidden whole here too.
std::string redacted_url(std::string_view text) {
  // The range is half open: "u:pw@h" gives [2, 4) and becomes "u:<redacted>@h", with the "@" kept.
  const auto range = url_password_range(text);
  if (!range) return std::string(text);
  return std::string(text.substr(0, range->first)) + std::string(kRedacted) +
         std::string(text.substr(range->second));
}

// The arguments as they may be shown: values of secret options and URL passwords replaced.
std::vector<std::string> shown_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown = arguments;
  if (arguments.empty()) return shown;
  // The program name is not scanned, so indexes in the result are one lower than in `shown`. The
  // empty check above keeps begin() + 1 valid.
  const std::span<const std::string> options(arguments.begin() + 1, arguments.end());
  for (const SecretArgument& secret : secret_arguments(options)) {
    std::string& argument = shown[secret.argument + 1];
    // For "--access-key=abc" the offset is 13, which keeps the name and "=". The scan lists an
    // argument at most once, so a replacement never shifts a later offset.
    const std::string_view value = std::string_view(argument).substr(secret.offset);
    std::string hidden =
        secret.kind == SecretValue::Whole ? std::string(kRedacted) : redacted_url(value);
    argument = argument.substr(0, secret.offset) + hidden;
  }
  return shown;
}

}  // namespace

std::vector<std::string> parse_cmdline(std::string_view text) {
  std::vector<std::string> arguments;
  while (!text.empty()) {
    const auto end = text.find('\0');
    // Empty arguments are kept and the final NUL adds none: "a\0\0b\0" gives "a", "" and "b".
    arguments.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return arguments;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // An unreadable file gives an empty list, which the banner shows as "Args { inner: [] }".
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_cmdline(text);
}

std::string arguments_debug(const std::vector<std::string>& arguments) {
  std::string out = "Args { inner: [";
  bool first = true;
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
  QMK_INFO(kTarget, std::string(71, '-'));
  QMK_INFO(kTarget, "Starting up " + std::string(program_name) + " v" + std::string(version));
  log_system_info();
  QMK_DEBUG(kTarget, "With cli args: " + arguments_debug(process_arguments()));
  QMK_DEBUG(kTarget, "With settings: " + std::string(settings_debug));
}

}  // namespace tarnwick::qmk_logger
