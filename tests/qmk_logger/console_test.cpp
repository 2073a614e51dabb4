// The console channel of a real initialisation, seen from outside the process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qmk_logger/child_program.h"

namespace tarnwick::qmk_logger {

namespace {

using Result = qmk_logger::testing::ChildResult;

// Runs the console program with exactly `env` as its environment; standard error is a pipe, so
// it is no terminal.
Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The child inherits this: a deliberate abort leaves no core file behind.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  return qmk_logger::testing::run_child(QMK_LOGGER_CONSOLE_PROGRAM, args, env);
}

// Splits at line feeds and drops them, so a last line with or without one looks the same; tests
// that care about the final line feed compare the whole output instead. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

// WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a child
// killed by a signal gives false for every code.
bool exited_with(const Result& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

TEST(Console, DefaultsShowInfoAndAboveWithoutTime) {
  const Result r = run({"events"});
  EXPECT_TRUE(exited_with(r, 0));
  // Three of the seven events are missing: trace and debug lie below info, and the h2::codec
  // warning is stopped by the built-in filter, although the console's level would let it pass.
  EXPECT_EQ(r.out,
            " INFO ThreadId(01) console::test: Info message\n"
            " WARN ThreadId(01) console::test: Warn message job_id=3\n"
            "ERROR ThreadId(01) console::test: Error message error=Failed error.sources=[cause]\n"
            "ERROR ThreadId(01) h2: H2 error\n");
  EXPECT_EQ(r.err, "");
}

TEST(Console, WithTimeStartsWithTheTimestamp) {
  const Result r = run({"events", "level=error", "with_time"});
  const auto got = lines(r.out);
  // Only the two error events pass level=error. The assertion ends the test before got[0] could be
  // read from an empty vector.
  ASSERT_EQ(got.size(), 2u);
  const std::regex form(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ERROR ThreadId\(01\) console::test: Error message error=Failed error\.sources=\[cause\])");
  EXPECT_TRUE(std::regex_match(got[0], form)) << got[0];
}

TEST(Console, ChannelLevelOnTopOfTheGlobalFilter) {
  // The filter lets only warn through, whatever the console's level.
  Result r = run({"events", "level=debug", "filter=warn"});
  // The given filter replaces the built-in one, so the h2::codec warning now appears.
  EXPECT_EQ(r.out,
            " WARN ThreadId(01) console::test: Warn message job_id=3\n"
            "ERROR ThreadId(01) console::test: Error message error=Failed error.sources=[cause]\n"
            " WARN ThreadId(01) h2::codec: H2 warn\n"
            "ERROR ThreadId(01) h2: H2 error\n");
  // Without a filter the built-in one holds h2 back to error even at trace.
  r = run({"events", "level=trace"});
  EXPECT_EQ(
      lines(r.out),
      (std::vector<std::string>{
          "TRACE ThreadId(01) console::test: Trace message",
          "DEBUG ThreadId(01) console::test: Debug message",
          " INFO ThreadId(01) console::test: Info message",
          " WARN ThreadId(01) console::test: Warn message job_id=3",
          "ERROR ThreadId(01) console::test: Error message error=Failed error.sources=[cause]",
          "ERROR ThreadId(01) h2: H2 error"}));
  // A filter text that does not parse falls back to the built-in one, silently.
  r = run({"events", "level=trace", "filter=loud"});
  // Six lines, as in the run before: had the text been taken as a filter that lets everything
  // through, the h2::codec warning would make seven.
  EXPECT_EQ(lines(r.out).size(), 6u);
  EXPECT_EQ(r.err, "");
}

TEST(Console, OffPrintsNothing) {
  const Result r = run({"events", "level=off"});
  EXPECT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Console, SpanLinesAndContext) {
  const Result r = run({"spans"});
  // The detail span is at debug, below the console's info, so it gets neither enter and exit lines
  // nor a place in the context of Inside.
  EXPECT_EQ(r.out,
            " INFO ThreadId(01) process_effect{job_id=3}: console::test: enter\n"
            " INFO ThreadId(01) process_effect{job_id=3}: console::test: Inside\n"
            " INFO ThreadId(01) process_effect{job_id=3}: console::test: exit\n");
}

TEST(Console, ASpanTheConsoleRejectsIsMissingFromTheContext) {
  const Result r = run({"context_span", "filter=warn,[outer]=trace"});
  // The [outer]=trace directive lets both events inside the span past the global warn; the
  // console's own info level then drops the debug one.
  EXPECT_EQ(r.out, " INFO ThreadId(01) console::test: Inside outer\n");
}

struct ColourCase {
  std::string_view name;
  std::vector<std::string> env;
  bool coloured;
};

TEST(Console, ColoursFollowTheCheckOfStandardError) {
  const ColourCase cases[] = {
      {"no variables", {}, false},
      {"FORCE_COLOR 3 with output to a pipe", {"FORCE_COLOR=3"}, true},
      {"FORCE_COLOR 2", {"FORCE_COLOR=2"}, true},
      {"FORCE_COLOR 1 is basic colour only", {"FORCE_COLOR=1"}, false},
      {"256-colour TERM but standard error no terminal", {"TERM=xterm-256color"}, false},
      {"IGNORE_IS_TERMINAL on a 256-colour TERM",
       {"TERM=xterm-256color", "IGNORE_IS_TERMINAL=1"},
       true},
      {"NO_COLOR on a 256-colour terminal",
       {"TERM=xterm-256color", "IGNORE_IS_TERMINAL=1", "NO_COLOR=1"},
       false},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Result r = run({"events", "level=error"}, c.env);
    const auto got = lines(r.out);
    ASSERT_EQ(got.size(), 2u);
    if (c.coloured) {
      // Code 31 colours the level red, 2 dims the target with its colon, and 0 resets after each;
      // thread ID and message stay plain.
      EXPECT_EQ(got[1], "\x1b[31mERROR\x1b[0m ThreadId(01) \x1b[2mh2:\x1b[0m H2 error");
    } else {
      EXPECT_EQ(got[1], "ERROR ThreadId(01) h2: H2 error");
    }
  }
}

TEST(Console, LinesOfManyThreadsNeverInterleave) {
  const Result r = run({"threads"});
  EXPECT_TRUE(exited_with(r, 0));
  const std::string padding(600, 'x');
  const std::regex form(
      R"( INFO ThreadId\((\d\d)\) console::test: Line thread=(\d) i=(\d+) padding=x{600})");
  // Thread numbers 0 to 7 with i from 0 to 499 give 8 * 500 = 4000 different pairs, so a single
  // lost line leaves the set too small.
  std::set<std::pair<int, int>> seen;
  std::set<std::string> thread_ids;
  for (const std::string& line : lines(r.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 120);
    thread_ids.insert(m[1]);
    seen.emplace(std::stoi(m[2]), std::stoi(m[3]));
  }
  EXPECT_EQ(seen.size(), 8u * 500u);
  EXPECT_EQ(thread_ids.size(), 8u);
  // 01 is the main thread's ID in the other scenarios; here that thread logs nothing, and each
  // worker has to get an ID of its own.
  EXPECT_EQ(thread_ids.count("01"), 0u);
}

TEST(Console, InitialisingTwiceStopsTheProcess) {
  const Result r = run({"twice"});
  EXPECT_TRUE(WIFSIGNALED(r.status) || !exited_with(r, 0));
  EXPECT_EQ(r.out, " INFO ThreadId(01) console::test: First init\n");
  EXPECT_EQ(r.err, "setting default subscriber failed\n");
}

TEST(Console, FlushBeforeAnImmediateExit) {
  const Result r = run({"flush"});
  EXPECT_TRUE(exited_with(r, 5));
  // The program ends with _Exit, which runs no destructors, so the guard cannot write the line out
  // at the end; it has to be out when flush returns.
  EXPECT_EQ(r.out, " INFO ThreadId(01) console::test: Before exit\n");
}

}  // namespace

}  // namespace tarnwick::qmk_logger
