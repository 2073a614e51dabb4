/*
 * Rates a stream's colour support from environment variables that are read through the caller's
 * lookup. A forcing variable settles the answer first; next come the conditions that switch colour
 * off, and last what the terminal variables announce. Swapping these steps changes which variable
 * wins.
 */
#include "qmk_logger/colour.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tarnwick::qmk_logger {

namespace {

// An empty value counts as set; only an absent variable or exactly "0" gives false.
bool set_and_not_zero(const std::optional<std::string>& value) {
  return value.has_value() && *value != "0";
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What the variables announce, ignoring whether the stream is a terminal.
int announced_level(const EnvLookup& env) {
  const auto colorterm = env("COLORTERM");
  const std::string term = env("TERM").value_or("");
  const std::string program = env("TERM_PROGRAM").value_or("");

  // The tests run from the highest level down and the first match wins: COLORTERM=truecolor with
  // TERM=xterm-256color gives 3, not 2.
  if (colorterm && (*colorterm == "truecolor" || *colorterm == "24bit")) return 3;
  if (contains(term, "truecolor") || contains(term, "24bit") || term.ends_with("-direct")) {
    return 3;
  }
  if (program == "iTerm.app" || program == "WezTerm" || program == "vscode" ||
      program == "ghostty") {
    return 3;
  }
  if (contains(term, "256") || program == "Apple_Terminal") return 2;
  // Stands after the 256-colour test so that an unrecognised or empty COLORTERM cannot lower that
  // result.
  if (colorterm) return 1;
  static constexpr std::array<std::string_view, 11> kColourTerms = {
      "xterm", "screen", "tmux",  "vt100",   "vt220", "rxvt",
      "ansi",  "cygwin", "linux", "konsole", "putty"};
  if (contains(term, "color") ||
      std::any_of(kColourTerms.begin(), kColourTerms.end(),
                  [&](std::string_view name) { return term.starts_with(name); })) {
    return 1;
  }
  if (set_and_not_zero(env("CLICOLOR"))) return 1;
  static constexpr std::array<std::string_view, 7> kCiVariables = {
      "CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "TRAVIS", "CIRCLECI", "TF_BUILD"};
  // Presence alone counts here, so CI=false still gives basic colours.
  if (std::any_of(kCiVariables.begin(), kCiVariables.end(),
                  [&](std::string_view name) { return env(name).has_value(); })) {
    return 1;
  }
  return 0;
}

// FORCE_COLOR: "0" or "false" forces none; "1", "2", "3" force that level; any other value
// (empty, "true", ...) forces at least basic colours.
std::optional<int> forced_level(const EnvLookup& env) {
  if (const auto force = env("FORCE_COLOR")) {
    if (*force == "0" || *force == "false") return 0;
    if (*force == "1" || *force == "2" || *force == "3") return (*force)[0] - '0';
    // FORCE_COLOR=true with TERM=xterm-256color gives 2, and with nothing announced it gives 1.
    return std::max(1, announced_level(env));
  }
  if (set_and_not_zero(env("CLICOLOR_FORCE"))) return std::max(1, announced_level(env));
  return std::nullopt;
}

}  // namespace

int colour_level(const EnvLookup& env, bool is_terminal) {
  // A forced 0 is still a present value and returns here, so FORCE_COLOR=0 beats CLICOLOR_FORCE,
  // and FORCE_COLOR=1 beats NO_COLOR.
  if (const auto forced = forced_level(env)) return *forced;
  if (set_and_not_zero(env("NO_COLOR"))) return 0;
  if (env("TERM") == std::optional<std::string>("dumb")) return 0;
  if (!is_terminal && !set_and_not_zero(env("IGNORE_IS_TERMINAL"))) return 0;
  return announced_level(env);
}

std::optional<std::string> process_env(std::string_view name) {
  // The name is copied because a string_view need not end in NUL, which getenv relies on.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool console_colours(const EnvLookup& env, bool stderr_is_terminal) {
  return colour_level(env, stderr_is_terminal) >= 2;
}

}  // namespace tarnwick::qmk_logger
