/*
 * Checks how the environment and the presence of a terminal decide the colour level, from 0 for
 * none to 3 for truecolour, and from which level the console uses colours. Each environment is an
 * in-memory map that lookup wraps as the callback handed to colour_level and console_colours, so
 * the cases leave the variables of the test process alone. By setting several variables at once,
 * the table also fixes which of them wins.
 */
#include "qmk_logger/colour.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarnwick::qmk_logger {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Holds env by reference, so the map must outlive the returned function. A temporary such as Env{}
// passed in the same call expression lives until that call has returned, which is long enough
// here.
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    // std::less<> in Env lets find take the string_view as it is, without building a std::string
    // key.
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

struct Case {
  std::string_view name;
  Env env;
  bool terminal;
  // Expected result: 1 stands for basic colour and 2 for 256 colours.
  int level;
};

// The combined cases show the order: FORCE_COLOR 2 with NO_COLOR 1 gives 2 even without a
// terminal, and FORCE_COLOR 0 with CLICOLOR_FORCE 1 gives 0. The numbers 0 to 3 in FORCE_COLOR set
// the level itself, so 1 on a 256-colour TERM stays 1, while true only turns colour on and leaves
// the level to TERM, giving 2 for screen-256color.
TEST(ColourLevel, ByTheTerminalConventions) {
  const Case cases[] = {
      {"nothing set, no terminal", {}, false, 0},
      {"nothing set, terminal", {}, true, 0},
      {"256-colour terminal", {{"TERM", "xterm-256color"}}, true, 2},
      {"256-colour TERM but no terminal", {{"TERM", "xterm-256color"}}, false, 0},
      {"basic colour terminal", {{"TERM", "xterm"}}, true, 1},
      {"linux console", {{"TERM", "linux"}}, true, 1},
      {"unknown TERM", {{"TERM", "foo"}}, true, 0},
      {"truecolour COLORTERM", {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}}, true, 3},
      {"24bit COLORTERM", {{"COLORTERM", "24bit"}}, true, 3},
      {"TERM direct", {{"TERM", "xterm-direct"}}, true, 3},
      {"other COLORTERM", {{"COLORTERM", "yes"}}, true, 1},
      {"TERM_PROGRAM iTerm", {{"TERM_PROGRAM", "iTerm.app"}}, true, 3},
      {"TERM_PROGRAM Apple_Terminal", {{"TERM_PROGRAM", "Apple_Terminal"}}, true, 2},
      {"CLICOLOR", {{"CLICOLOR", "1"}}, true, 1},
      {"CLICOLOR 0", {{"CLICOLOR", "0"}}, true, 0},
      {"CI", {{"CI", "true"}}, true, 1},
      {"CI without terminal", {{"CI", "true"}}, false, 0},
      {"dumb terminal", {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, true, 0},
      {"NO_COLOR", {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}}, true, 0},
      {"NO_COLOR empty", {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}}, true, 0},
      {"NO_COLOR 0", {{"NO_COLOR", "0"}, {"TERM", "xterm-256color"}}, true, 2},
      {"IGNORE_IS_TERMINAL", {{"IGNORE_IS_TERMINAL", "1"}, {"TERM", "xterm-256color"}}, false, 2},
      {"IGNORE_IS_TERMINAL 0", {{"IGNORE_IS_TERMINAL", "0"}, {"TERM", "xterm-256color"}}, false, 0},
      {"FORCE_COLOR 3 without terminal", {{"FORCE_COLOR", "3"}}, false, 3},
      {"FORCE_COLOR 2 over NO_COLOR", {{"FORCE_COLOR", "2"}, {"NO_COLOR", "1"}}, false, 2},
      {"FORCE_COLOR 1 on a 256-colour terminal",
       {{"FORCE_COLOR", "1"}, {"TERM", "xterm-256color"}},
       true,
       1},
      {"FORCE_COLOR 0", {{"FORCE_COLOR", "0"}, {"TERM", "xterm-256color"}}, true, 0},
      {"FORCE_COLOR false", {{"FORCE_COLOR", "false"}, {"COLORTERM", "truecolor"}}, true, 0},
      {"FORCE_COLOR empty", {{"FORCE_COLOR", ""}}, false, 1},
      {"FORCE_COLOR true with 256 TERM",
       {{"FORCE_COLOR", "true"}, {"TERM", "screen-256color"}},
       false,
       2},
      {"FORCE_COLOR before CLICOLOR_FORCE",
       {{"FORCE_COLOR", "0"}, {"CLICOLOR_FORCE", "1"}},
       true,
       0},
      {"CLICOLOR_FORCE", {{"CLICOLOR_FORCE", "1"}}, false, 1},
      {"CLICOLOR_FORCE with truecolour",
       {{"CLICOLOR_FORCE", "1"}, {"COLORTERM", "truecolor"}},
       false,
       3},
      {"CLICOLOR_FORCE over NO_COLOR",
       {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}, {"TERM", "xterm-256color"}},
       false,
       2},
      {"CLICOLOR_FORCE 0", {{"CLICOLOR_FORCE", "0"}, {"TERM", "xterm-256color"}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(colour_level(lookup(c.env), c.terminal), c.level);
  }
}

TEST(ConsoleColours, OnlyFrom256Colours) {
  const Env basic{{"TERM", "xterm"}};
  const Env many{{"TERM", "xterm-256color"}};
  const Env truecolour{{"COLORTERM", "truecolor"}};
  EXPECT_FALSE(console_colours(lookup(basic), true));
  EXPECT_TRUE(console_colours(lookup(many), true));
  EXPECT_TRUE(console_colours(lookup(truecolour), true));
  EXPECT_FALSE(console_colours(lookup(Env{}), true));
}

}  // namespace
}  // namespace tarnwick::qmk_logger
