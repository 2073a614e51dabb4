#pragma once

#include <string>

#include "config/cli_options.h"

// Our own help formatter: -h gives the short help texts, --help the long ones where an option
// has one. Hidden options and subcommands are left out of both.
namespace tarnwick::config {

enum class HelpMode { Short, Long };

std::string root_usage();
std::string subcommand_usage(const SubcommandSpec& command);
std::string help_usage();

std::string root_help(HelpMode mode);
std::string subcommand_help(const SubcommandSpec& command, HelpMode mode);
// The help of the parser's own "help" subcommand.
std::string help_command_help(HelpMode mode);

}  // namespace tarnwick::config
