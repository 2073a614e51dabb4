#pragma once

// The probe's own process figures (CPU load, resident memory, run time), measured from /proc
// every ten seconds and published on a latest-value channel for the metrics document.
//
//   process_info::ProcessInfo info(runtime::real_clock());
//   watcher.process = info.subscribe();
//   rt.spawn(process_info::refresh_loop(std::move(info)));

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "monitoring_endpoint/process_metrics.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace tarnwick::monitoring_endpoint {

inline constexpr std::string_view kProcessInfoTarget = "tarnwick::process_info";

// The refresh period; a constant of the refresher (the configuration's process check interval
// does not reach it).
inline constexpr std::chrono::seconds kRefreshPeriod{10};

// One reading of a process from the process table.
struct ProcessSample {
  std::uint64_t cpu_ticks = 0;  // user + system time, in clock ticks
  std::uint64_t resident_bytes = 0;
  std::uint64_t run_time_seconds = 0;

  friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

// Parsers of the process-table texts, so that they can be fed any text.
struct StatFields {
  std::uint64_t cpu_ticks = 0;    // utime + stime
  std::uint64_t start_ticks = 0;  // start time after boot
};
std::optional<StatFields> parse_stat(std::string_view text);
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text);
std::optional<double> parse_uptime_seconds(std::string_view text);

// Reads process `pid` below `proc_root` ("/proc" on the host); the error names what failed.
std::expected<ProcessSample, std::string> read_process(const std::filesystem::path& proc_root,
                                                       pid_t pid);

// The number of logical CPUs listed in <proc_root>/cpuinfo (0 when it cannot be read).
std::size_t read_cpu_count(const std::filesystem::path& proc_root);

// CPU usage in percent of one CPU between two readings `elapsed` apart (0 for no elapsed time),
// and the load over `cpu_count` CPUs (not finite when no CPU was counted).
double cpu_usage_percent(std::uint64_t tick_delta, std::chrono::nanoseconds elapsed);
float cpu_load(double usage_percent, std::size_t cpu_count);

class ProcessInfo {
 public:
  // The host's own process table; `clock` times the refreshes and the load's interval.
  explicit ProcessInfo(runtime::Clock& clock);
  // A process table below another root (tests).
  ProcessInfo(runtime::Clock& clock, std::filesystem::path proc_root);

  ProcessInfo(ProcessInfo&&) noexcept = default;
  ProcessInfo& operator=(ProcessInfo&&) noexcept = default;

  // A new receiver of the figures; all zeros until the first refresh.
  runtime::WatchReceiver<ProcessMetrics> subscribe() const;

  // Measures the running process once and publishes the figures. The first refresh shows a load
  // of 0: a load needs two readings. When the process cannot be read, nothing is published and
  // an error is logged.
  void refresh();

  const ProcessMetrics& last() const { return last_; }
  std::size_t cpu_count() const { return cpu_count_; }
  runtime::Clock& clock() const { return *clock_; }

 private:
  struct Previous {
    std::uint64_t cpu_ticks;
    runtime::SteadyTime at;
  };

  runtime::Clock* clock_;
  std::filesystem::path proc_root_;
  std::size_t cpu_count_;
  runtime::WatchSender<ProcessMetrics> sender_;
  ProcessMetrics last_;
  std::optional<Previous> previous_;
};

// The task body: a refresh at once, then one on each tick of a ten-second grid (ticks missed
// while the task was held up are skipped, never caught up in a burst). Never returns.
boost::asio::awaitable<void> refresh_loop(ProcessInfo info);

}  // namespace tarnwick::monitoring_endpoint
