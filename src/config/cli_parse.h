#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/cli.h"

namespace tarnwick::config {

// The parser's own ending: help or version (status 0, text for standard output) or a usage
// error (status 2, the report for standard error). The caller prints and exits.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. No value in any error report shows a secret.
std::expected<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace tarnwick::config
