#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scheduler/job.h"

namespace tarnwick::scheduler {

// The periodic jobs grouped by the host their sensors monitor.
//
// Hosts are walked in the order they were first added (a host that empties and comes back goes to
// the end), so phases and due lists are reproducible. A job number lives under at most one host:
// filing it under another host moves it there, otherwise the old entry would go on being scanned
// and a later Destroy would remove only one of the two.
class Periodic {
 public:
  struct Host {
    std::string name;
    std::vector<Job> jobs;
  };

  Periodic() = default;
  Periodic(Periodic&&) noexcept = default;
  Periodic& operator=(Periodic&&) noexcept = default;
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Files `job` under `host`. An entry with the same number under the same host is overwritten in
  // place (interval, phase and number); under another host it is removed there first and the job
  // appended here. Returns false, changing nothing, for an interval below one second.
  [[nodiscard]] bool add(std::string_view host, Job job);

  // Removes the job with that number, moving its host's last job into its place; a host left
  // without jobs is dropped. Returns nothing when no host holds the number.
  std::optional<Job> remove(std::int32_t id);

  void clear();

  bool empty() const { return hosts_.empty(); }
  std::size_t job_count() const { return index_.size(); }
  std::size_t host_count() const { return hosts_.size(); }
  const Host& host(std::size_t position) const { return *hosts_[position]; }
  // The jobs of a host for the offset algorithm, which rewrites their phases.
  std::span<Job> jobs_mut(std::size_t position) { return hosts_[position]->jobs; }
  // The host a job is filed under, or nothing.
  std::optional<std::string_view> host_of(std::int32_t id) const;

 private:
  struct Location {
    Host* host;
    std::size_t position;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  void remove_at(Location location);

  std::vector<std::unique_ptr<Host>> hosts_;
  std::unordered_map<std::string, Host*, StringHash, std::equal_to<>> by_name_;
  std::unordered_map<std::int32_t, Location> index_;
};

// `Periodic({"a": [Job { ... }, ...], "b": [...]})`
std::string debug(const Periodic& periodic);

}  // namespace tarnwick::scheduler
