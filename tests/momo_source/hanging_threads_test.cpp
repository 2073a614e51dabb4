// The hanging-threads limit, in a real subprocess: 19 zombies leave the probe running, 20 end it
// with status 5 after its two log lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace tarnwick::momo_source {

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Outcome run_driver(int hung) {
  const tarnwick::testing::TempDir dir;
  const std::string out_path = (dir.path() / "out").string();
  const std::string err_path = (dir.path() / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string count = std::to_string(hung);
  char* argv[] = {const_cast<char*>(ZOMBIE_DRIVER), count.data(), nullptr};
  pid_t pid = 0;
  Outcome outcome;
  if (posix_spawn(&pid, ZOMBIE_DRIVER, &actions, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "could not start " << ZOMBIE_DRIVER;
    return outcome;
  }
  posix_spawn_file_actions_destroy(&actions);

  // Generous: the driver needs about one time limit (1 s) to make its zombies.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the driver did not end";
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

// The driver's log lines and its own "alive" line share the console.
TEST(HangingThreads, NineteenZombiesLeaveTheProcessRunning) {
  Outcome o = run_driver(19);
  const std::string all = o.out + o.err;
  EXPECT_EQ(o.status, 0) << all;
  EXPECT_NE(all.find("alive 19\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("Hanging sensor threads limit reached"), std::string::npos);
}

TEST(HangingThreads, TwentyZombiesEndTheProcessWithStatusFive) {
  Outcome o = run_driver(20);
  const std::string all = o.out + o.err;
  EXPECT_EQ(o.status, 5) << all;
  EXPECT_EQ(all.find("alive"), std::string::npos);
  // Both lines reached the output before the immediate exit: the log was flushed.
  const auto escaping = all.find("tarnwick: Escaping 🧟 invasion by shutting down universe");
  const auto limit =
      all.find("tarnwick: Hanging sensor threads limit reached; exiting probe process");
  EXPECT_NE(escaping, std::string::npos);
  EXPECT_NE(limit, std::string::npos);
  EXPECT_LT(escaping, limit);
}

}  // namespace

}  // namespace tarnwick::momo_source
