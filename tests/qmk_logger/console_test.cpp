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

namespace {

struct Result {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the console program with exactly `env` as its environment; standard error is a pipe, so
// it is no terminal.
Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The child inherits this: a deliberate abort leaves no core file behind.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text{QMK_LOGGER_CONSOLE_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  Result result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (open_count > 0) {
    ADD_FAILURE() << "the console program did not finish";
    kill(pid, SIGKILL);
    for (auto& fd : fds) {
      if (fd.fd >= 0) close(fd.fd);
    }
  }
  waitpid(pid, &result.status, 0);
  return result;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

bool exited_with(const Result& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

TEST(Console, DefaultsShowInfoAndAboveWithoutTime) {
  const Result r = run({"events"});
  EXPECT_TRUE(exited_with(r, 0));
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
  ASSERT_EQ(got.size(), 2u);
  const std::regex form(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ERROR ThreadId\(01\) console::test: Error message error=Failed error\.sources=\[cause\])");
  EXPECT_TRUE(std::regex_match(got[0], form)) << got[0];
}

TEST(Console, ChannelLevelOnTopOfTheGlobalFilter) {
  // The filter lets only warn through, whatever the console's level.
  Result r = run({"events", "level=debug", "filter=warn"});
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
  EXPECT_EQ(r.out,
            " INFO ThreadId(01) process_effect{job_id=3}: console::test: enter\n"
            " INFO ThreadId(01) process_effect{job_id=3}: console::test: Inside\n"
            " INFO ThreadId(01) process_effect{job_id=3}: console::test: exit\n");
}

TEST(Console, ASpanTheConsoleRejectsIsMissingFromTheContext) {
  const Result r = run({"context_span", "filter=warn,[outer]=trace"});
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
  EXPECT_EQ(r.out, " INFO ThreadId(01) console::test: Before exit\n");
}

}  // namespace
