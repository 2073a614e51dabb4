#pragma once

// What the end-to-end benchmarks share: rounds of a measurement, each figure printed as
// min/median/max beside its peer from the same run with the ratio of the medians, and the CPU
// clocks they measure with. Benchmarks, not tests: nothing here asserts a figure.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Options {
  bool smoke = false;  // one short round of everything: proves the benchmark works
  int rounds = 5;
  int threads = 0;  // 0: the benchmark's own choice (where it takes a thread count)
};

inline Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
      options.rounds = 1;
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      options.threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--rounds N] [--threads N]\n", argv[0]);
      std::exit(2);
    }
  }
  return options;
}

struct Summary {
  double min = 0, median = 0, max = 0;
};

inline Summary summarize(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

inline std::string text(const Summary& s) {
  char line[96];
  std::snprintf(line, sizeof line, "%.4g / %.4g / %.4g", s.min, s.median, s.max);
  return line;
}

// "<what> [unit]  probe min/median/max  |  <peer name> min/median/max  |  ratio"
inline void print_row(std::string_view what, std::string_view unit,
                      const std::vector<double>& probe, std::string_view peer_name,
                      const std::vector<double>& peer) {
  const Summary p = summarize(probe);
  std::printf("%-44.*s probe %s %.*s", static_cast<int>(what.size()), what.data(),
              text(p).c_str(), static_cast<int>(unit.size()), unit.data());
  if (!peer.empty()) {
    const Summary q = summarize(peer);
    std::printf("  |  %.*s %s  |  ratio %.3g", static_cast<int>(peer_name.size()),
                peer_name.data(), text(q).c_str(), q.median != 0 ? p.median / q.median : 0.0);
  }
  std::printf("   (min / median / max of %zu)\n", probe.size());
  std::fflush(stdout);
}

inline double seconds_of(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds the whole process used so far.
inline double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return seconds_of(t);
}

// CPU seconds of one thread of this process so far.
inline double thread_cpu(pthread_t thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec t{};
  clock_gettime(clock, &t);
  return seconds_of(t);
}

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace bench
