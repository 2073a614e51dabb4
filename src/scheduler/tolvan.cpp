#include "scheduler/tolvan.h"

#include <fmt/format.h>

namespace tarnwick::scheduler {

double tolvan_spacing(std::span<const Job> jobs) {
  double frequency = 0.0;
  for (const Job& job : jobs) {
    frequency += 1.0 / std::chrono::duration<double>(job.interval).count();
  }
  double result = 1.0 / frequency;
  if (result < 1.0) {
    return 1.0;
  }
  if (result > 5.0) {
    return 5.0;
  }
  return result;
}

void Tolvan::assign_offsets(Periodic& periodic) const {
  const std::uint64_t base = action_counter + 1;
  for (std::size_t a = 0; a < periodic.host_count(); ++a) {
    std::span<Job> jobs = periodic.jobs_mut(a);
    const double spacing = tolvan_spacing(jobs);
    const std::uint64_t host_base = base + std::uint64_t{7} * a;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      // The product is at most 5 x the list length: it always fits the integer.
      const auto term = static_cast<std::uint64_t>(spacing * static_cast<double>(j));
      const auto interval = static_cast<std::uint64_t>(jobs[j].interval.count());
      jobs[j].action_index = tolvan_remainder(host_base + term, interval);
    }
  }
}

void Tolvan::tick_into(const Periodic& periodic, std::vector<std::int32_t>& due) {
  const std::uint64_t n = action_counter;
  for (std::size_t h = 0; h < periodic.host_count(); ++h) {
    for (const Job& job : periodic.host(h).jobs) {
      const auto interval = static_cast<std::uint64_t>(job.interval.count());
      if (tolvan_remainder(n, interval) == job.action_index) {
        due.push_back(job.id);
      }
    }
  }
  action_counter = n + 1;
}

std::vector<std::int32_t> Tolvan::tick(const Periodic& periodic) {
  std::vector<std::int32_t> due;
  tick_into(periodic, due);
  return due;
}

std::string debug(const Tolvan& tolvan) {
  return fmt::format("Tolvan {{ action_counter: {} }}", tolvan.action_counter);
}

}  // namespace tarnwick::scheduler
