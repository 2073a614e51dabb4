#pragma once

// A real systemd-journald for tests, serving a journal namespace of its own, so that what a test
// writes is read back by journalctl exactly as the host's journal would store it:
//
//   auto journald = tarnwick::testing::Journald::start();
//   if (!journald) GTEST_SKIP() << journald.error();
//   ... send entries to (*journald)->socket_path() ...
//   auto entries = (*journald)->wait_for("TARGET=my::test", 1);
//
// journald runs without systemd as PID 1 only as root; where it cannot start, start() says why,
// and the test skips. The daemon is stopped with the object, and so is one whose test process
// dies without running the destructor; the namespace's journal files and runtime directory are
// removed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

class Journald {
 public:
  // Starts journald for a fresh namespace and waits until its socket takes entries; the reason
  // when it cannot start here.
  static std::expected<std::unique_ptr<Journald>, std::string> start();

  Journald(const Journald&) = delete;
  Journald& operator=(const Journald&) = delete;
  ~Journald();

  const std::string& name() const { return name_; }
  // Where the namespace's journal takes entries in the native protocol.
  std::string socket_path() const;

  // The entries matching `match` ("FIELD=value"), oldest first, in journalctl's JSON form
  // (every field in full; a field given more than once is an array of its values).
  std::vector<nlohmann::json> entries(std::string_view match) const;
  // The same, once at least `count` entries match or `limit` has passed.
  std::vector<nlohmann::json> wait_for(
      std::string_view match, std::size_t count,
      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

 private:
  Journald(std::string name, std::filesystem::path dir, pid_t pid, int keeper_fd)
      : name_(std::move(name)), dir_(std::move(dir)), pid_(pid), keeper_fd_(keeper_fd) {}

  void stop();

  std::string name_;
  std::filesystem::path dir_;  // the daemon's output
  pid_t pid_ = -1;             // the keeper shell
  int keeper_fd_ = -1;
};

}  // namespace tarnwick::testing
