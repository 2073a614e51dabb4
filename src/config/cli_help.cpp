#include "config/cli_help.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tarnwick::config {
namespace {

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
constexpr std::size_t kLongIndent = 10;

struct Entry {
  std::string left;
  std::string help;       // short mode text (one paragraph)
  std::string long_help;  // long mode text (paragraphs separated by blank lines)
};

std::string join_names(const std::vector<PossibleValue>& values) {
  std::string joined;
  for (const auto& value : values) {
    if (!joined.empty()) joined += ", ";
    joined += value.name;
  }
  return joined;
}

bool any_value_help(const std::vector<PossibleValue>& values) {
  return std::any_of(values.begin(), values.end(),
                     [](const PossibleValue& value) { return !value.help.empty(); });
}

// Short form: one line, with the default and the possible values in brackets.
std::string short_text(std::string_view help, std::string_view default_value,
                       const std::vector<PossibleValue>& values) {
  std::string text(help);
  auto append = [&text](const std::string& piece) {
    if (!text.empty()) text += ' ';
    text += piece;
  };
  if (!default_value.empty()) append("[default: " + std::string(default_value) + "]");
  if (!values.empty()) append("[possible values: " + join_names(values) + "]");
  return text;
}

// Long form: the long help (or the help), then the default and the possible values, each as
// a paragraph of its own.
std::string long_text(std::string_view help, std::string_view long_help,
                      std::string_view default_value, const std::vector<PossibleValue>& values) {
  std::string text(long_help.empty() ? help : long_help);
  auto paragraph = [&text](const std::string& piece) {
    if (!text.empty()) text += "\n\n";
    text += piece;
  };
  if (!default_value.empty()) paragraph("[default: " + std::string(default_value) + "]");
  if (!values.empty()) {
    if (any_value_help(values)) {
      std::size_t width = 0;
      for (const auto& value : values) width = std::max(width, value.name.size());
      std::string list = "Possible values:";
      for (const auto& value : values) {
        std::string line = "- " + std::string(value.name);
        if (!value.help.empty()) {
          line += ": " + std::string(width - value.name.size(), ' ') + std::string(value.help);
        }
        list += "\n" + line;
      }
      paragraph(list);
    } else {
      paragraph("[possible values: " + join_names(values) + "]");
    }
  }
  return text;
}

std::string option_left(const OptionSpec& option) {
  std::string left = option.short_name != 0 ? std::string("  -") + option.short_name + ", "
                                            : std::string("      ");
  left += "--" + std::string(option.long_name);
  if (!option.value_name.empty()) {
    left += option.arity == Arity::Optional ? " [<" + std::string(option.value_name) + ">]"
                                            : " <" + std::string(option.value_name) + ">";
  }
  return left;
}

Entry option_entry(const OptionSpec& option) {
  return {option_left(option),
          short_text(option.help, option.default_value, option.possible_values),
          long_text(option.help, option.long_help, option.default_value, option.possible_values)};
}

Entry help_entry() {
  return {"  -h, --help", "Print help (see more with '--help')",
          "Print help (see a summary with '-h')"};
}

Entry version_entry() { return {"  -V, --version", "Print version", "Print version"}; }

std::string indent_lines(std::string_view text, std::size_t indent) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
    out += '\n';
    start = end + 1;
  }
  return out;
}

// One section: a heading line, then its entries.
std::string section(std::string_view heading, const std::vector<Entry>& entries, HelpMode mode) {
  std::string out = std::string(heading) + ":\n";
  if (mode == HelpMode::Short) {
    std::size_t width = 0;
    for (const auto& entry : entries) width = std::max(width, entry.left.size());
    for (const auto& entry : entries) {
      out += entry.left;
      if (!entry.help.empty()) out += std::string(width - entry.left.size() + 2, ' ') + entry.help;
      out += '\n';
    }
  } else {
    bool first = true;
    for (const auto& entry : entries) {
      if (!first) out += '\n';
      first = false;
      out += entry.left + '\n';
      if (!entry.long_help.empty()) out += indent_lines(entry.long_help, kLongIndent);
    }
  }
  return out;
}

// Commands keep one line each in both modes.
std::string commands_section(const std::vector<Entry>& entries) {
  return section("Commands", entries, HelpMode::Short);
}

std::string join_sections(const std::vector<std::string>& sections) {
  std::string out;
  for (const auto& part : sections) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace

std::string root_usage() { return "Usage: " + std::string(kProgramName) + " [OPTIONS] [COMMAND]"; }

std::string subcommand_usage(const SubcommandSpec& command) {
  std::string usage = "Usage: " + std::string(kProgramName) + " " + std::string(command.name);
  if (!command.options.empty()) usage += " [OPTIONS]";
  for (const auto& positional : command.positionals) {
    usage += " [" + std::string(positional.value_name) + "]";
  }
  return usage;
}

std::string help_usage() { return "Usage: " + std::string(kProgramName) + " help [COMMAND]"; }

std::string root_help(HelpMode mode) {
  std::vector<std::string> sections;
  sections.push_back((mode == HelpMode::Long ? long_about() : std::string(kAbout)) + "\n");
  sections.push_back(root_usage() + "\n");

  std::vector<Entry> commands;
  for (const auto& command : subcommands()) {
    if (!command.hidden)
      commands.push_back({"  " + std::string(command.name), std::string(command.about), {}});
  }
  commands.push_back({"  help", std::string(kHelpCommandAbout), {}});
  sections.push_back(commands_section(commands));

  // Options without a heading first, with the parser's own help and version at their end;
  // then each heading in the order of its first option.
  std::vector<std::string_view> headings;
  for (const auto& option : global_options()) {
    if (!option.heading.empty() &&
        std::find(headings.begin(), headings.end(), option.heading) == headings.end()) {
      headings.push_back(option.heading);
    }
  }
  std::vector<Entry> plain;
  for (const auto& option : global_options()) {
    if (option.heading.empty() && !option.hidden) plain.push_back(option_entry(option));
  }
  plain.push_back(help_entry());
  plain.push_back(version_entry());
  sections.push_back(section("Options", plain, mode));
  for (const auto heading : headings) {
    std::vector<Entry> entries;
    for (const auto& option : global_options()) {
      if (option.heading == heading && !option.hidden) entries.push_back(option_entry(option));
    }
    sections.push_back(section(heading, entries, mode));
  }
  return join_sections(sections);
}

std::string subcommand_help(const SubcommandSpec& command, HelpMode mode) {
  std::vector<std::string> sections;
  sections.push_back(std::string(command.about) + "\n");
  sections.push_back(subcommand_usage(command) + "\n");
  if (!command.positionals.empty()) {
    std::vector<Entry> arguments;
    for (const auto& positional : command.positionals) {
      arguments.push_back(
          {"  [" + std::string(positional.value_name) + "]",
           short_text(positional.help, positional.default_value, positional.possible_values),
           long_text(positional.help, {}, positional.default_value, positional.possible_values)});
    }
    sections.push_back(section("Arguments", arguments, mode));
  }
  std::vector<Entry> options;
  for (const auto& option : command.options) options.push_back(option_entry(option));
  options.push_back(help_entry());
  sections.push_back(section("Options", options, mode));
  return join_sections(sections);
}

std::string help_command_help(HelpMode mode) {
  std::vector<std::string> sections;
  sections.push_back(std::string(kHelpCommandAbout) + "\n");
  sections.push_back(help_usage() + "\n");
  std::vector<Entry> arguments{{"  [COMMAND]", "Print help for the subcommand", {}}};
  arguments.front().long_help = arguments.front().help;
  sections.push_back(section("Arguments", arguments, mode));
  return join_sections(sections);
}

}  // namespace tarnwick::config
