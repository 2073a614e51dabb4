#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "integration/child_io.h"

namespace tarnwick {

struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the real binary with the arguments and an environment without any TARNWICK__ variable
// (plus `extra_env`). With `terminal`, standard output is a pseudo-terminal.
inline Run run_tarnwick(const std::vector<std::string>& args,
                        const std::vector<std::string>& extra_env = {}, bool terminal = false) {
  std::vector<std::string> env = child_environment(extra_env);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  int master = -1;
  std::string slave_name;
  if (terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
    slave_name = ptsname(master);
  }

  std::vector<char*> argv;
  std::string binary = TARNWICK_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (terminal) {
      const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
      dup2(slave, STDOUT_FILENO);
    } else {
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  Run run;
  const int out_fd = terminal ? master : out_pipe[0];
  if (terminal) close(out_pipe[0]);
  std::vector<pollfd> fds{{out_fd, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  bool child_done = false;
  int wait_status = 0;
  // Reads both outputs to their end; a terminal never reports its end, so the child's exit
  // (then a drain of what is left) ends that one.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (!child_done && waitpid(pid, &wait_status, WNOHANG) == pid) child_done = true;
    const int ready = poll(fds.data(), fds.size(), child_done ? 0 : 100);
    if (ready == 0 && child_done) break;
    read_ready(fds, [&](std::size_t i, std::string_view bytes) {
      (i == 0 ? run.out : run.err).append(bytes);
    });
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (!child_done) waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  if (terminal) {
    // A terminal turns line feeds into carriage return and line feed.
    std::string plain;
    for (char c : run.out) {
      if (c != '\r') plain += c;
    }
    run.out = plain;
  }
  return run;
}

}  // namespace tarnwick
