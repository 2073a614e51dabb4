/*
 * Checks the log lines written at start-up and the helpers behind the argument line: one reads the
 * process arguments, one splits their raw text and one formats them with secrets hidden. The log
 * test captures events and picks them by position, from the front for the banner and from the back
 * for arguments and settings, because the number of summary events in between depends on the host.
 */
#include "qmk_logger/start_up.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qmk_logger/capture.h"
#include "qmk_logger/debug_text.h"

namespace tarnwick::qmk_logger {
namespace {

struct Settings {
  // The quotes inside are already escaped, so the last event shows that this text is logged as it
  // is, without a second round of quoting.
  std::string debug() const { return "Settings { key: \"<redacted>\", name: \"a\\\"b\" }"; }
};

TEST(StartUp, WritesTheBannerTheSummaryAndTheSettingsInOrder) {
  testing::Capture capture;
  log_start_up(Settings{}, "tarnwick", "3.6.1");
  const auto events = capture.events();
  // Two opening events, three summary lines and two closing events make seven; the indexes used
  // below rely on that minimum.
  ASSERT_GE(events.size(), 7u);

  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "qmk_logger::start_up");
  EXPECT_EQ(events[0].message, std::string(71, '-'));
  EXPECT_EQ(events[1].level, Level::Info);
  EXPECT_EQ(events[1].target, "qmk_logger::start_up");
  EXPECT_EQ(events[1].message, "Starting up tarnwick v3.6.1");

  // Everything between the start line and the last two lines is the system summary.
  for (std::size_t i = 2; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i].target, "qmk_logger::system_info") << events[i].message;
  }
  EXPECT_TRUE(events[2].message.starts_with("OS: \""));
  EXPECT_TRUE(events[3].message.starts_with("Processor: "));
  EXPECT_TRUE(events[4].message.starts_with("Memory: "));

  const auto& args = events[events.size() - 2];
  EXPECT_EQ(args.level, Level::Debug);
  EXPECT_EQ(args.target, "qmk_logger::start_up");
  // The check stops after the first argument, since the test program may be started with further
  // flags.
  EXPECT_TRUE(args.message.starts_with("With cli args: Args { inner: [" +
                                       debug_quoted(program_invocation_name)))
      << args.message;
  EXPECT_TRUE(args.message.ends_with("] }")) << args.message;

  const auto& settings = events.back();
  EXPECT_EQ(settings.level, Level::Debug);
  EXPECT_EQ(settings.target, "qmk_logger::start_up");
  EXPECT_EQ(settings.message, "With settings: " + Settings{}.debug());
}

TEST(StartUp, ReadsTheProcessArguments) {
  const auto arguments = process_arguments();
  ASSERT_FALSE(arguments.empty());
  // glibc sets program_invocation_name from argv[0], which gives an expected value that does not
  // come from the code under test.
  EXPECT_EQ(arguments.front(), program_invocation_name);
}

TEST(StartUp, SplitsCmdlineText) {
  using Args = std::vector<std::string>;
  // The explicit length keeps the embedded NULs, at which a conversion from a plain literal would
  // stop. Two NULs in a row stand for an empty argument, which must be kept.
  EXPECT_EQ(parse_cmdline(std::string("prog\0-a\0\0b c\0", 12)), (Args{"prog", "-a", "", "b c"}));
  // Empty text means no arguments, not one empty argument.
  EXPECT_EQ(parse_cmdline(""), Args{});
  EXPECT_EQ(parse_cmdline("no-terminator"), Args{"no-terminator"});
}

TEST(StartUp, ArgumentsDebugFormQuotesAndHidesSecrets) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // The expected texts are raw strings, so a backslash in them is a character of the output: the
  // byte 0xff must come out as four characters. A secret is hidden as the next argument, after "="
  // and directly behind a short option, so "-ks3cret" becomes "-k<redacted>". In a URL the user
  // name stays and just the password goes.
  const Case cases[] = {
      {{}, "Args { inner: [] }"},
      {{"./tarnwick", "run"}, R"(Args { inner: ["./tarnwick", "run"] })"},
      {{"p", "a\"b", "tab\t", "\xff"}, R"(Args { inner: ["p", "a\"b", "tab\t", "\xff"] })"},
      {{"p", "--access-key", "s3cret", "--name", "n"},
       R"(Args { inner: ["p", "--access-key", "<redacted>", "--name", "n"] })"},
      {{"p", "--access-key=s3cret", "-k", "s3cret", "-ks3cret"},
       R"(Args { inner: ["p", "--access-key=<redacted>", "-k", "<redacted>", "-k<redacted>"] })"},
      {{"p", "--nats-password", "pw", "--nats-nkey-seed=SUAB"},
       R"(Args { inner: ["p", "--nats-password", "<redacted>", "--nats-nkey-seed=<redacted>"] })"},
      {{"p", "--nats-url", "nats://u:pw@host:1", "--nats-url=tls://u:pw@h/x"},
       R"(Args { inner: ["p", "--nats-url", "nats://u:<redacted>@host:1", "--nats-url=tls://u:<redacted>@h/x"] })"},
      // A password may hold an unencoded "/", "?" or "#": it is hidden whole all the same.
      {{"p", "--nats-url", "nats://u:pa/ss@host", "--nats-url=tls://u:a?b#c@h"},
       R"(Args { inner: ["p", "--nats-url", "nats://u:<redacted>@host", "--nats-url=tls://u:<redacted>@h"] })"},
      {{"p", "--nats-url", "nats://user@host"},
       R"(Args { inner: ["p", "--nats-url", "nats://user@host"] })"},
  };
  for (const Case& c : cases) EXPECT_EQ(arguments_debug(c.arguments), c.expected);
}

}  // namespace
}  // namespace tarnwick::qmk_logger
