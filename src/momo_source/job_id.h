#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarnwick::momo_source {

enum class JobCategory : std::uint8_t { SensorScan, MetaScan, Check };

// The momo source's instance key: a sensor, a meta-scan and a check with the same number are
// three different instances.
struct JobId {
  JobCategory category;
  std::int32_t id;

  // "sensor17", "meta-3", "check0": the subject prefix and the number.
  std::string display() const;
  // "JobId { category: SensorScan, id: 17 }".
  std::string debug() const;

  friend bool operator==(const JobId&, const JobId&) = default;
};

const char* name(JobCategory category);

// Hashes a JobId with a seed chosen once per process, so the table's layout cannot be steered
// from outside.
struct JobIdHash {
  std::size_t operator()(const JobId& job) const noexcept;
};

}  // namespace tarnwick::momo_source
