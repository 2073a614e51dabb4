#include "scheduler/periodic.h"

#include <algorithm>

#include "qmk_logger/debug_text.h"
#include "qmk_logger/log.h"
#include "scheduler/targets.h"

namespace tarnwick::scheduler {

bool Periodic::add(std::string_view host, Job job) {
  if (job.interval < std::chrono::seconds{1}) {
    return false;
  }
  if (auto found = index_.find(job.id); found != index_.end()) {
    Location location = found->second;
    if (location.host->name == host) {
      location.host->jobs[location.position] = job;
      return true;
    }
    remove_at(location);
  }
  auto named = by_name_.find(host);
  Host* target = nullptr;
  if (named == by_name_.end()) {
    hosts_.push_back(std::make_unique<Host>(Host{std::string(host), {}}));
    target = hosts_.back().get();
    by_name_.emplace(target->name, target);
  } else {
    target = named->second;
  }
  target->jobs.push_back(job);
  index_[job.id] = Location{target, target->jobs.size() - 1};
  return true;
}

std::optional<Job> Periodic::remove(std::int32_t id) {
  auto found = index_.find(id);
  if (found == index_.end()) {
    return std::nullopt;
  }
  Location location = found->second;
  // Copied first, since remove_at overwrites or pops this slot.
  Job removed = location.host->jobs[location.position];
  remove_at(location);
  return removed;
}

void Periodic::remove_at(Location location) {
  Host* host = location.host;
  std::vector<Job>& jobs = host->jobs;
  index_.erase(jobs[location.position].id);
  if (location.position + 1 != jobs.size()) {
    jobs[location.position] = jobs.back();
    index_[jobs[location.position].id].position = location.position;
  }
  jobs.pop_back();
  if (!jobs.empty()) {
    return;
  }
  QMK_TRACE(kPeriodicTarget, "Pruning job-less host from scheduler",
            qmk_logger::field("host", host->name));
  by_name_.erase(host->name);
  auto owned =
      std::find_if(hosts_.begin(), hosts_.end(),
                   [host](const std::unique_ptr<Host>& entry) { return entry.get() == host; });
  hosts_.erase(owned);
}

void Periodic::clear() {
  index_.clear();
  by_name_.clear();
  hosts_.clear();
}

std::optional<std::string_view> Periodic::host_of(std::int32_t id) const {
  auto found = index_.find(id);
  if (found == index_.end()) {
    return std::nullopt;
  }
  // The view points into the host's name and dangles once that host is dropped.
  return std::string_view(found->second.host->name);
}

std::string debug(const Periodic& periodic) {
  std::string out = "Periodic({";
  for (std::size_t h = 0; h < periodic.host_count(); ++h) {
    const Periodic::Host& host = periodic.host(h);
    if (h != 0) {
      out += ", ";
    }
    out += qmk_logger::debug_quoted(host.name);
    out += ": [";
    for (std::size_t j = 0; j < host.jobs.size(); ++j) {
      if (j != 0) {
        out += ", ";
      }
      out += debug(host.jobs[j]);
    }
    out += ']';
  }
  out += "})";
  return out;
}

}  // namespace tarnwick::scheduler
