#pragma once

// The banner that marks a start in the logs: program and version, the host, the command line
// and the effective settings.

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::qmk_logger {

// Any record that can show itself for debugging.
template <typename T>
concept DebugForm = requires(const T& record) {
  { record.debug() } -> std::convertible_to<std::string>;
};

// The process's own arguments (invocation name first), from /proc/self/cmdline.
std::vector<std::string> process_arguments();

// Splits the NUL-separated text of a cmdline file into its arguments.
std::vector<std::string> parse_cmdline(std::string_view text);

// "Args { inner: [\"a\", \"b\"] }", with the values of secret options (access key, NATS
// password and NKey seed) and a password inside a NATS URL shown as "<redacted>".
std::string arguments_debug(const std::vector<std::string>& arguments);

// Writes the banner lines with the settings' debug form as it stands.
void log_start_up_text(std::string_view settings_debug, std::string_view program_name,
                       std::string_view version);

template <DebugForm Settings>
void log_start_up(const Settings& settings, std::string_view program_name,
                  std::string_view version) {
  log_start_up_text(std::string(settings.debug()), program_name, version);
}

}  // namespace tarnwick::qmk_logger
