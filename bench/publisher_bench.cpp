// Packing a full buffer into one batch: the planning walk over the elements and the copy of
// their bytes with the batch framing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "publisher/pack.h"

namespace {

std::vector<tarnwick::publisher_queue::PackedElement> buffer(std::size_t count, std::size_t len) {
  std::vector<tarnwick::publisher_queue::PackedElement> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({static_cast<std::int32_t>(i + 1), std::vector<std::uint8_t>(len, 0x5a)});
  }
  return out;
}

// A buffer of 1000 results of the given size against the default 1 MiB server limit.
void BM_PlanBatch(benchmark::State& state) {
  const auto elements = buffer(1000, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto plan = tarnwick::publisher::plan_batch(elements, 1024 * 1024, 0);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PlanBatch)->Arg(64)->Arg(512);

void BM_EncodeBatch(benchmark::State& state) {
  const auto elements = buffer(1000, static_cast<std::size_t>(state.range(0)));
  const auto plan = tarnwick::publisher::plan_batch(elements, 1024 * 1024, 0);
  const std::span<const tarnwick::publisher_queue::PackedElement> batch(elements.data(),
                                                                        plan.count);
  for (auto _ : state) {
    auto bytes = tarnwick::publisher::encode_batch(batch);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plan.encoded_len));
}
BENCHMARK(BM_EncodeBatch)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
