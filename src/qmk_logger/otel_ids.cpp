#include "qmk_logger/otel_ids.h"

#include <cstring>
#include <random>

namespace tarnwick::qmk_logger {
namespace {

// One generator per thread, seeded from the system's entropy source, so that id making never
// takes a lock.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

std::uint64_t nonzero() {
  std::uint64_t value = 0;
  while (value == 0) value = generator()();
  return value;
}

}  // namespace

TraceId random_trace_id() {
  TraceId id;
  const std::uint64_t high = nonzero();
  const std::uint64_t low = generator()();
  std::memcpy(id.data(), &high, 8);
  std::memcpy(id.data() + 8, &low, 8);
  return id;
}

SpanId random_span_id() {
  SpanId id;
  const std::uint64_t value = nonzero();
  std::memcpy(id.data(), &value, 8);
  return id;
}

}  // namespace tarnwick::qmk_logger
