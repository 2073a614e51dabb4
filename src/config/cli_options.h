#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the program declares to the command-line parser: names, value names, help texts,
// headings and which items are hidden. The parser and the help formatter both read it, so the
// help can never drift from what is accepted.
namespace tarnwick::config {

// How many values an option takes: exactly one, or an optional one ("--flag" alone or
// "--flag=false").
enum class Arity { One, Optional };

struct PossibleValue {
  std::string_view name;
  std::string_view help;  // may be empty
};

struct OptionSpec {
  std::string_view id;
  std::string_view long_name;
  char short_name = 0;
  std::string_view value_name;
  std::string_view help;
  std::string_view long_help;  // empty: the short help serves both
  std::string_view heading;    // empty: the options without a heading
  bool hidden = false;
  Arity arity = Arity::One;
  std::vector<PossibleValue> possible_values;  // shown in the help
  std::string_view default_value;              // shown in the help; empty: none
};

struct PositionalSpec {
  std::string_view id;
  std::string_view value_name;
  std::string_view help;
  std::vector<PossibleValue> possible_values;
  std::string_view default_value;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::vector<PositionalSpec> positionals;
  std::vector<OptionSpec> options;
};

inline constexpr std::string_view kProgramName = "tarnwick";
inline constexpr std::string_view kVersion = "3.6.1";
inline constexpr std::string_view kAbout = "Tarnwick for VELK";
// Where the operator documentation (installation, configuration, the filter syntax) is found.
// The help texts point here, so this is the one place to change when it is published elsewhere;
// until then it names the documentation directory of the installed package, not a web address
// that nobody has promised.
inline constexpr std::string_view kManualAddress = "/usr/share/doc/tarnwick/";

// The long help's about text: two paragraphs, the second ending in the manual's address.
std::string long_about();

// The global options in the order the help shows them.
const std::vector<OptionSpec>& global_options();
// The subcommands in the order the help shows them (the parser's own "help" not included).
const std::vector<SubcommandSpec>& subcommands();
const SubcommandSpec* find_subcommand(std::string_view name);

}  // namespace tarnwick::config
