#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::testing {

// A daemon a test starts: its shell's pid and the write end of the shell's standard input.
struct KeptChild {
  pid_t pid = -1;
  int keeper_fd = -1;
};

// Starts `command` under a small shell that kills it as soon as the write end of the shell's
// standard input closes: when the test closes `keeper_fd`, and equally when the test process dies
// without running a destructor (a crash, an abort under a sanitizer, a kill at a time-out), so
// that no daemon outlives its test. The shell exits with the daemon's status, so a daemon that
// ends by itself is seen as the shell ending. Both pipe ends are close-on-exec: no other child
// keeps the pipe open. Standard output and error go to `log`; `name` is the shell's argv[0].
inline std::expected<KeptChild, std::string> spawn_kept(const std::string& name,
                                                        std::vector<std::string> command,
                                                        const std::string& log) {
  static constexpr const char* kShell = "/bin/sh";
  static constexpr const char* kKeeper =
      "exec 3<&0 0</dev/null; \"$@\" 3<&- & s=$!; { read -r _ <&3; kill -9 $s; } & w=$!; "
      "wait $s; r=$?; kill $w 2>/dev/null; exit $r";
  int keeper[2];
  if (pipe2(keeper, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, keeper[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args = {kShell, "-c", kKeeper, name};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kShell, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(keeper[0]);
  if (rc != 0) {
    ::close(keeper[1]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return KeptChild{pid, keeper[1]};
}

}  // namespace tarnwick::testing
