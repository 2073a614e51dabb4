// The YAML sensor data of a create request on arbitrary text of up to 1 MiB. Beyond the
// sanitizers, each input's decoding is held to what its size allows: the peak of heap memory it
// allocates (counted by the allocator's hooks) and its time, each a multiple of the size plus a
// constant, and what it reads is no more than the text and its bounded alias expansion.
#include <sanitizer/allocator_interface.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protobuf_messages/next.h"
#include "protobuf_messages/sensor_data_yaml.h"

namespace {

constexpr std::size_t kMaxInput = 1024 * 1024;
// Peak heap bytes per input byte. A parse tree costs a few hundred bytes per node and a node can
// take as little as two characters; an alias expanded beyond the bound costs far more.
constexpr std::size_t kHeapPerByte = 512;
constexpr std::size_t kHeapBase = 4 * 1024 * 1024;
// Processor time of this thread per input byte, under the sanitizers, and a base. Processor time,
// not the clock on the wall: a busy machine may hold the thread off the processor for seconds.
constexpr std::chrono::microseconds kTimePerKiB{2000};
constexpr std::chrono::milliseconds kTimeBase{1000};

std::atomic<bool> counting{false};
std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const std::size_t now = current.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* pointer) {
  if (!counting.load(std::memory_order_relaxed) || pointer == nullptr) return;
  const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(pointer));
  std::size_t now = current.load(std::memory_order_relaxed);
  // Memory allocated before counting began may be freed now: never below zero.
  while (
      !current.compare_exchange_weak(now, now > size ? now - size : 0, std::memory_order_relaxed)) {
  }
}

std::chrono::nanoseconds thread_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::size_t read_size(const autogen::next::SensorDataMessage& data) {
  std::size_t total = data.name().size();
  for (const auto* map : {&data.settings(), &data.persistent(), &data.passwords()}) {
    for (const auto& [key, value] : *map) total += key.size() + value.size();
  }
  for (const auto& [channel, value] : data.channels()) total += sizeof(channel) + value.size();
  return total;
}

// Adds a libFuzzer flag unless the command line sets it already.
void default_flag(std::vector<char*>& args, const char* flag) {
  const char* equals = std::strchr(flag, '=');
  const std::size_t name = static_cast<std::size_t>(equals - flag) + 1;
  for (char* arg : args) {
    if (std::strncmp(arg, flag, name) == 0) return;
  }
  args.insert(args.begin() + 1, const_cast<char*>(flag));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Inputs up to 1 MiB; a process above 2 GiB or one allocation above 256 MiB is a finding too.
  static std::vector<char*> args(*argv, *argv + *argc);
  default_flag(args, "-max_len=1048576");
  default_flag(args, "-rss_limit_mb=2048");
  default_flag(args, "-malloc_limit_mb=256");
  default_flag(args, "-timeout=30");
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  current.store(0);
  peak.store(0);
  counting.store(true);
  const auto start = thread_time();
  auto decoded = tarnwick::protobuf_messages::sensor_data_from_yaml(text);
  const auto took = thread_time() - start;
  const std::size_t heap = peak.load();
  counting.store(false);

  const std::size_t heap_limit = kHeapBase + kHeapPerByte * size;
  if (heap > heap_limit) {
    std::fprintf(stderr, "decoding %zu bytes allocated a peak of %zu bytes (limit %zu)\n", size,
                 heap, heap_limit);
    std::abort();
  }
  const auto time_limit = kTimeBase + kTimePerKiB * (size / 1024);
  if (took > time_limit) {
    std::fprintf(
        stderr, "decoding %zu bytes took %lld ms (limit %lld ms)\n", size,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count()));
    std::abort();
  }
  if (decoded) {
    // The text itself, and at most as much again through aliases.
    if (read_size(*decoded) > 2 * size + 4096) std::abort();
  } else if (decoded.error().display().empty()) {
    std::abort();
  }
  return 0;
}
