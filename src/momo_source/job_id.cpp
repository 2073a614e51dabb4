#include "momo_source/job_id.h"

#include <fmt/format.h>

#include <random>

namespace tarnwick::momo_source {

namespace {

const char* prefix(JobCategory category) {
  switch (category) {
    case JobCategory::SensorScan:
      return "sensor";
    case JobCategory::MetaScan:
      return "meta";
    case JobCategory::Check:
      return "check";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// A 64-bit finaliser (splitmix64): every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

const char* name(JobCategory category) {
  switch (category) {
    case JobCategory::SensorScan:
      return "SensorScan";
    case JobCategory::MetaScan:
      return "MetaScan";
    case JobCategory::Check:
      return "Check";
  }
  return "?";
}

std::string JobId::display() const { return fmt::format("{}{}", prefix(category), id); }

std::string JobId::debug() const {
  return fmt::format("JobId {{ category: {}, id: {} }}", name(category), id);
}

std::size_t JobIdHash::operator()(const JobId& job) const noexcept {
  static const std::uint64_t seed = process_seed();
  // The number is cast to unsigned first, so a negative id cannot spread its sign over the
  // category bits: MetaScan (1) with id -3 gives 0x00000001fffffffd.
  const std::uint64_t key =
      (static_cast<std::uint64_t>(job.category) << 32) | static_cast<std::uint32_t>(job.id);
  return static_cast<std::size_t>(mix(key ^ seed));
}

}  // namespace tarnwick::momo_source
