#include "monitoring_endpoint/process_info.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "qmk_logger/log.h"
#include "qmk_logger/system_info.h"
#include "runtime/timers.h"

namespace tarnwick::monitoring_endpoint {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read to the end without asking for a size, since files under /proc commonly report a size of
  // 0. An empty file gives an empty string, which the parsers then refuse.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The words are views into `text`, which must outlive them. Runs of blanks count as one separator,
// so no word is empty.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The whole word must be a number that fits: an empty word, "-1", "12x" and an overflowing value
// all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view word) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above b, because a + b itself could already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

std::uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
  // The command name sits in parentheses and may itself hold blanks and parentheses: the
  // fields start after the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // An index here is the field number minus 3, so fields 14, 15 and 22 are words 11, 12 and 19,
  // and 20 words are needed. For "7 (a) b) S 1", the words start at "S".
  const auto words = split_blanks(text.substr(close + 1));
  // words[0] is field 3 (state): utime is field 14, stime 15, starttime 22.
  if (words.size() < 20) return std::nullopt;
  const auto utime = parse_u64(words[11]);
  const auto stime = parse_u64(words[12]);
  const auto start = parse_u64(words[19]);
  if (!utime || !stime || !start) return std::nullopt;
  return StatFields{saturating_add(*utime, *stime), *start};
}

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text) {
  const auto words = split_blanks(text);
  if (words.size() < 2) return std::nullopt;
  // The second figure is the resident page count: "2500 600 80" gives 600.
  return parse_u64(words[1]);
}

std::optional<double> parse_uptime_seconds(std::string_view text) {
  const auto words = split_blanks(text);
  if (words.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), value);
  // from_chars also accepts "inf" and "nan", hence the test for a finite value. "350.25 1200.50"
  // gives 350.25, the time since boot.
  if (ec != std::errc() || end != words[0].data() + words[0].size() || !std::isfinite(value) ||
      value < 0) {
    return std::nullopt;
  }
  return value;
}

std::expected<ProcessSample, std::string> read_process(const std::filesystem::path& proc_root,
                                                       pid_t pid) {
  const std::filesystem::path dir = proc_root / std::to_string(pid);
  const auto stat_text = read_file(dir / "stat");
  if (!stat_text) return std::unexpected("cannot read " + (dir / "stat").string());
  const auto stat = parse_stat(*stat_text);
  if (!stat) return std::unexpected("unexpected contents of " + (dir / "stat").string());
  const auto statm_text = read_file(dir / "statm");
  if (!statm_text) return std::unexpected("cannot read " + (dir / "statm").string());
  const auto pages = parse_statm_resident_pages(*statm_text);
  if (!pages) return std::unexpected("unexpected contents of " + (dir / "statm").string());
  const auto uptime_text = read_file(proc_root / "uptime");
  if (!uptime_text) return std::unexpected("cannot read " + (proc_root / "uptime").string());
  const auto uptime = parse_uptime_seconds(*uptime_text);
  if (!uptime) return std::unexpected("unexpected contents of " + (proc_root / "uptime").string());

  ProcessSample sample;
  sample.cpu_ticks = stat->cpu_ticks;
  const std::uint64_t size = page_size();
  // The division tests for overflow before multiplying. 600 pages of 4096 bytes give 2,457,600.
  sample.resident_bytes = *pages > std::numeric_limits<std::uint64_t>::max() / size
                              ? std::numeric_limits<std::uint64_t>::max()
                              : *pages * size;
  // The start time counts from boot, as uptime does, so their difference is the run time. At 100
  // ticks per second, a start at 25,000 ticks is 250 s; with an uptime of 350.25 s the process has
  // run 100 whole seconds.
  const double started =
      static_cast<double>(stat->start_ticks) / static_cast<double>(clock_ticks_per_second());
  const double run_time = *uptime - started;
  // Rounding can put the start slightly after the uptime. Converting a negative double to an
  // unsigned type is undefined, so such a result becomes 0.
  sample.run_time_seconds = run_time > 0 ? static_cast<std::uint64_t>(run_time) : 0;
  return sample;
}

std::size_t read_cpu_count(const std::filesystem::path& proc_root) {
  const auto text = read_file(proc_root / "cpuinfo");
  if (!text) return 0;
  return qmk_logger::parse_cpuinfo(*text).cpus.size();
}

double cpu_usage_percent(std::uint64_t tick_delta, std::chrono::nanoseconds elapsed) {
  if (elapsed <= std::chrono::nanoseconds::zero()) return 0.0;
  const double cpu_seconds =
      static_cast<double>(tick_delta) / static_cast<double>(clock_ticks_per_second());
  const double wall_seconds = std::chrono::duration<double>(elapsed).count();
  // 150 ticks at 100 per second are 1.5 CPU seconds; over 10 s that is 15 percent. Threads on
  // several CPUs can push the value above 100.
  return cpu_seconds / wall_seconds * 100.0;
}

float cpu_load(double usage_percent, std::size_t cpu_count) {
  // Averaged over the CPUs and still in percent: 250 percent on 4 CPUs gives 62.5.
  if (cpu_count == 0) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(usage_percent) / static_cast<float>(cpu_count);
}

ProcessInfo::ProcessInfo(runtime::Clock& clock) : ProcessInfo(clock, "/proc") {}

ProcessInfo::ProcessInfo(runtime::Clock& clock, std::filesystem::path proc_root)
    : clock_(&clock),
      proc_root_(std::move(proc_root)),
      cpu_count_(read_cpu_count(proc_root_)),
      sender_(runtime::make_watch(ProcessMetrics{}).first) {}

runtime::WatchReceiver<ProcessMetrics> ProcessInfo::subscribe() const {
  return sender_.subscribe();
}

void ProcessInfo::refresh() {
  const pid_t pid = ::getpid();
  const runtime::SteadyTime now = clock_->steady_now();
  auto sample = read_process(proc_root_, pid);
  if (!sample) {
    QMK_ERROR(kProcessInfoTarget, "Could not read the figures of the own process",
              qmk_logger::field("pid", static_cast<std::int64_t>(pid)),
              qmk_logger::field("error", sample.error()));
    return;
  }
  double usage = 0.0;
  if (previous_) {
    const std::uint64_t delta =
        sample->cpu_ticks >= previous_->cpu_ticks ? sample->cpu_ticks - previous_->cpu_ticks : 0;
    usage = cpu_usage_percent(delta, now - previous_->at);
  }
  previous_ = Previous{sample->cpu_ticks, now};

  ProcessMetrics fresh;
  fresh.cpu_load = cpu_load(usage, cpu_count_);
  fresh.memory_usage = sample->resident_bytes;
  fresh.runtime = sample->run_time_seconds;
  last_ = fresh;
  sender_.send(fresh);
}

// Taken by value, so the coroutine owns the sender and the previous reading for as long as it
// runs.
boost::asio::awaitable<void> refresh_loop(ProcessInfo info) {
  runtime::Interval interval(info.clock(), kRefreshPeriod);
  for (;;) {
    co_await interval.tick();
    info.refresh();
  }
}

}  // namespace tarnwick::monitoring_endpoint
