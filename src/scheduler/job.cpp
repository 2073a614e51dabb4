#include "scheduler/job.h"

#include <fmt/format.h>

namespace tarnwick::scheduler {

std::string debug(const Job& job) {
  return fmt::format("Job {{ id: {}, interval: {}s, action_index: {} }}", job.id,
                     job.interval.count(), job.action_index);
}

}  // namespace tarnwick::scheduler
