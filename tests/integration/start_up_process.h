#pragma once

// The real binary as a running child process: its output is collected while it runs, so a
// test can wait for a line, send it a signal and then wait for its end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/child_io.h"

namespace tarnwick {

class RunningTarnwick {
 public:
  // Starts the binary with `args`, in `dir`, with the environment minus every TARNWICK__
  // variable plus `extra_env`.
  RunningTarnwick(const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = child_environment(extra_env);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> copies = args;
    std::string binary = TARNWICK_BINARY;
    std::vector<char*> argv{binary.data()};
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_all(out, err); });
  }

  RunningTarnwick(const RunningTarnwick&) = delete;
  RunningTarnwick& operator=(const RunningTarnwick&) = delete;

  ~RunningTarnwick() {
    if (pid_ > 0 && !exit_status()) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  void signal(int number) const { kill(pid_, number); }

  // Waits until standard output holds `text` (or the process ended); true when it does.
  bool wait_for_output(const std::string& text,
                       std::chrono::seconds limit = std::chrono::seconds(40)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return out_.find(text) != std::string::npos || streams_done_;
    }) && out_.find(text) != std::string::npos;
  }

  // Waits for the process to end and for its outputs to close; the exit status (128 + signal
  // for a killed process), or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(40)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_status()) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return streams_done_; });
    return status_;
  }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  std::optional<int> exit_status() const { return status_; }

  void read_all(int out, int err) {
    std::vector<pollfd> fds{{out, POLLIN, 0}, {err, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (poll(fds.data(), fds.size(), 200) < 0) continue;
      read_ready(fds, [&](std::size_t i, std::string_view bytes) {
        std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(bytes);
        changed_.notify_all();
      });
    }
    std::lock_guard lock(mutex_);
    streams_done_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool streams_done_ = false;
};

}  // namespace tarnwick
