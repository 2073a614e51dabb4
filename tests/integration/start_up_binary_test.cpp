// The real binary through start-up, run and shutdown: real signals, real module directories, a
// real credentials file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "integration/start_up_process.h"
#include "support/temp_dir.h"

namespace {

using tarnwick::RunningTarnwick;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kProbeId = "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34";

using tarnwick::testing::TempDir;

// Where the probe's settings of a test point to: its own module directory and a NATS port
// nobody listens on (the probe starts without a server all the same).
std::vector<std::string> probe_args(const TempDir& dir, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--id",
                                kProbeId,
                                "--momo-dir",
                                (dir.path() / "modules").string(),
                                "--nats-url",
                                "nats://127.0.0.1:9",
                                "--enable-observability-endpoint",
                                "false"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Positions of the lines in `out`, in the order given; fails when one is missing or out of
// order.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const auto& line : lines) {
    const std::size_t at = out.find(line, from);
    ASSERT_NE(at, std::string::npos) << "missing after position " << from << ": " << line << "\n"
                                     << out;
    from = at + line.size();
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

constexpr const char* kReceived = "Received termination signal, shutting down tarnwick v3.6.1";
constexpr const char* kRemaining = "Shutting down remaining momo operations: ";

TEST(StartUpBinary, EachTerminationSignalShutsDownInOrderWithStatusZero) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    RunningTarnwick probe(probe_args(dir), dir.path().string());
    ASSERT_TRUE(probe.wait_for_output("Revision info: ")) << probe.out() << probe.err();
    // The start-up is complete once the scheduler runs; the signal may come at any point.
    probe.signal(signal_number);
    const auto status = probe.wait_exit();
    ASSERT_TRUE(status.has_value()) << probe.out();
    EXPECT_EQ(*status, 0) << probe.err();
    EXPECT_EQ(probe.err(), "");
    const std::string out = probe.out();
    // The token stops the scheduler (and the probe); whichever main task the run phase sees
    // ended first, the momo source's shutdown follows. The scheduler's own stop line is not
    // waited for: when the probe closed its queue first, the scheduler may end through that.
    expect_in_order(out, {kReceived, " finished", kRemaining});
    const std::regex ending(
        " tarnwick: (Probe finished result=Ok\\(\\(\\)\\)|Scheduler finished "
        "result=Ok\\(Scheduler \\{ .*\\}\\)|Momo source finished)\n");
    EXPECT_TRUE(std::regex_search(out, ending)) << out;
    EXPECT_EQ(count(out, kReceived), 1u);
    EXPECT_EQ(count(out, " finished"), 1u);
  }
}

TEST(StartUpBinary, RepeatedSignalsLogEachAndShutDownOnce) {
  TempDir dir;
  RunningTarnwick probe(probe_args(dir), dir.path().string());
  ASSERT_TRUE(probe.wait_for_output("Revision info: ")) << probe.out() << probe.err();
  probe.signal(SIGINT);
  ASSERT_TRUE(probe.wait_for_output(kReceived));
  probe.signal(SIGINT);
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << probe.err();
  const std::string out = probe.out();
  // The second signal may come after the process has logged its end: at least one line, at
  // most two, and one shutdown.
  EXPECT_GE(count(out, kReceived), 1u);
  EXPECT_LE(count(out, kReceived), 2u);
  EXPECT_EQ(count(out, " finished"), 1u);
  EXPECT_EQ(count(out, kRemaining), 1u);
}

TEST(StartUpBinary, BannerRevisionAndSlimMode) {
  for (const bool slim : {false, true}) {
    SCOPED_TRACE(slim ? "slim" : "multi-threaded");
    TempDir dir;
    RunningTarnwick probe(probe_args(dir, {"--slim", slim ? "true" : "false"}),
                          dir.path().string());
    ASSERT_TRUE(probe.wait_for_output("Loaded 0 modules.")) << probe.out() << probe.err();
    probe.signal(SIGTERM);
    ASSERT_EQ(probe.wait_exit(), 0) << probe.err();
    const std::string out = probe.out();
    expect_in_order(out, {"Starting up tarnwick v3.6.1", "Revision info: ", "Loading 0 modules"});
    EXPECT_TRUE(
        std::regex_search(out, std::regex(" tarnwick: Revision info: [0-9a-f]{40}(-dirty)?\n")))
        << out;
    EXPECT_EQ(count(out, "Slim mode activated"), slim ? 1u : 0u);
  }
}

// The banner shows the command line and the settings at debug level; neither shows a secret,
// whichever way it was given.
TEST(StartUpBinary, TheBannerShowsNoSecret) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string secret;
    std::string nats_url = "nats://127.0.0.1:9";
    std::vector<std::string> env = {};
  };
  const Case cases[] = {
      {"access key", {"--access-key", "AccessKeySecret7"}, "AccessKeySecret7"},
      {"attached access key", {"-kAccessKeySecret8"}, "AccessKeySecret8"},
      {"password", {"--nats-user", "bob", "--nats-password=PasswordSecret9"}, "PasswordSecret9"},
      {"URL password", {}, "UrlSecret10", "nats://bob:UrlSecret10@127.0.0.1:9"},
      {"access key from the environment",
       {},
       "EnvSecret11",
       "nats://127.0.0.1:9",
       {"TARNWICK__ACCESS_KEY=EnvSecret11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto args = probe_args(dir, {"--console-level", "debug"});
    args[5] = c.nats_url;
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunningTarnwick probe(args, dir.path().string(), c.env);
    ASSERT_TRUE(probe.wait_for_output("Revision info: ")) << probe.out() << probe.err();
    probe.signal(SIGTERM);
    ASSERT_TRUE(probe.wait_exit().has_value());
    const std::string out = probe.out();
    expect_in_order(out, {"With cli args: ", "With settings: ", "Revision info: "});
    EXPECT_THAT(out, Not(HasSubstr(c.secret))) << out;
    EXPECT_THAT(probe.err(), Not(HasSubstr(c.secret)));
  }
}

// Every local user can read a process's arguments in /proc; what the probe was given as a secret
// is gone from there while it runs, in every form it can be given in.
TEST(StartUpBinary, SecretsAreGoneFromTheProcessArguments) {
  // A valid user seed: a seed that does not decode would stop the start-up early.
  const std::string seed = "SUAFEMV3TDS7DH7RUKV3DKCEP2YFDIOFJFSJ7U33F37CTKO2QYX7YH5QZE";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> secrets;
    std::string nats_url = "nats://127.0.0.1:9";
  };
  const Case cases[] = {
      {"separate values",
       {"--access-key", "AccessKeySecret21", "--nats-user", "bob", "--nats-password",
        "PasswordSecret22"},
       {"AccessKeySecret21", "PasswordSecret22"}},
      {"attached values",
       {"--access-key=AccessKeySecret23", "--nats-user=bob", "--nats-password=PasswordSecret24"},
       {"AccessKeySecret23", "PasswordSecret24"}},
      {"short option and seed",
       {"-k", "AccessKeySecret25", "--nats-nkey-seed", seed},
       {"AccessKeySecret25", seed}},
      {"attached short option and seed",
       {"-kAccessKeySecret26", "--nats-nkey-seed=" + seed},
       {"AccessKeySecret26", seed}},
      {"URL password", {}, {"UrlSecret27"}, "nats://bob:UrlSecret27@127.0.0.1:9"},
      // An empty URL leaves the probe's own out, for the attached form.
      {"attached URL password",
       {"--nats-url=nats://bob:UrlSecret28@127.0.0.1:9"},
       {"UrlSecret28"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto args = probe_args(dir);
    if (c.nats_url.empty()) {
      args.erase(args.begin() + 4, args.begin() + 6);
    } else {
      args[5] = c.nats_url;
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunningTarnwick probe(args, dir.path().string());
    ASSERT_TRUE(probe.wait_for_output("Loaded 0 modules.")) << probe.out() << probe.err();
    std::ifstream in("/proc/" + std::to_string(probe.pid()) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    probe.signal(SIGTERM);
    EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
    // The arguments are still there, only the secrets are not.
    EXPECT_THAT(cmdline, HasSubstr(kProbeId));
    for (const auto& secret : c.secrets) EXPECT_THAT(cmdline, Not(HasSubstr(secret)));
  }
}

TEST(StartUpBinary, ModuleDirectoryIsPreparedOnFirstStart) {
  TempDir dir;
  RunningTarnwick probe(probe_args(dir), dir.path().string());
  ASSERT_TRUE(probe.wait_for_output("Loaded 0 modules.")) << probe.out() << probe.err();
  probe.signal(SIGTERM);
  ASSERT_EQ(probe.wait_exit(), 0);
  for (const char* sub : {"shared", "quenmark"}) {
    const auto path = dir.path() / "modules" / sub;
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
  }
}

TEST(StartUpBinary, AModuleDirectoryThatCannotBePreparedExitsFour) {
  TempDir dir;
  // A file where the directory's parent should be: nothing can be created below it.
  std::ofstream(dir.path() / "blocker") << "x";
  auto args = probe_args(dir);
  args[3] = (dir.path() / "blocker" / "modules").string();
  RunningTarnwick probe(args, dir.path().string());
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 4);
  EXPECT_THAT(probe.err(), testing::StartsWith("Could not load monitoring modules ("));
  EXPECT_THAT(probe.out(), HasSubstr("Starting up tarnwick v3.6.1"));
}

TEST(StartUpBinary, AnUnreadableCredentialsFileFailsTheNatsSetUp) {
  TempDir dir;
  const auto creds = dir.path() / "missing.creds";
  RunningTarnwick probe(probe_args(dir, {"--nats-creds-file-path", creds.string()}),
                        dir.path().string());
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(probe.err(), testing::StartsWith("Could not set up NATS ("));
  EXPECT_THAT(probe.err(), HasSubstr(creds.string()));
  // Modules were loaded before the connection was made.
  EXPECT_THAT(probe.out(), HasSubstr("Loaded 0 modules."));
}

TEST(StartUpBinary, NilProbeIdStopsBeforeTheBanner) {
  TempDir dir;
  auto args = probe_args(dir);
  args[1] = "00000000-0000-0000-0000-000000000000";
  RunningTarnwick probe(args, dir.path().string());
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
  EXPECT_THAT(probe.err(),
              testing::StartsWith("The Probe-ID must be a non-null UUIDv4, such as '"));
  EXPECT_THAT(probe.out(), Not(HasSubstr("Starting up")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "modules"));
}

TEST(StartUpBinary, OneShotCommandsStartNothing) {
  TempDir dir;
  for (const std::vector<std::string>& command : {std::vector<std::string>{"generate-guid"},
                                                  {"generate-nkey"},
                                                  {"print-config"},
                                                  {"example-config"}}) {
    SCOPED_TRACE(command[0]);
    auto args = probe_args(dir, command);
    RunningTarnwick probe(args, dir.path().string());
    const auto status = probe.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << probe.err();
    EXPECT_THAT(probe.out(), Not(HasSubstr("Starting up")));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "modules"));
  }
}

}  // namespace
