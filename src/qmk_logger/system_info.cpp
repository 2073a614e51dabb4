/*
 * Collects facts about the host from os-release, /proc and system calls, and writes them to the
 * log. snapshot() gathers everything into one SystemInfo, and log_system_info formats it. The
 * parse_ functions work on text alone and share for_each_line and trim, while the read_ functions
 * do the system access. A source that cannot be read leaves its part at the default or empty; only
 * the interfaces carry an error text, which is logged.
 */
#include "qmk_logger/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "qmk_logger/log.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::qmk_logger {
namespace {

constexpr std::string_view kTarget = "qmk_logger::system_info";

// Reads to the end of the stream rather than by file size, because files under /proc report a size
// of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Newlines are not in the set: for_each_line has cut them off already.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Passes views into `text`, so whatever outlives it must be copied. A return inside `fn` skips
// just that line. Empty lines are passed on, but a final newline adds none: "a\n\nb\n" gives "a",
// "" and "b".
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// An os-release value: bare, or in double quotes (with backslash escapes) or single quotes.
std::string os_release_value(std::string_view raw) {
  raw = trim(raw);
  // A lone quote is both the first and the last character; the size check keeps it as plain text.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Drops the backslash and keeps the next character as it is, so \" becomes a quote. A
      // backslash at the very end stays.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

// Accepts decimal digits only, with blanks around them, and leaves `value` untouched on failure.
bool parse_u64(std::string_view text, std::uint64_t& value) {
  text = trim(text);
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing finds the overflow without causing it; the test for zero keeps the division valid.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// A mount-table field with its octal escapes (\040 for a blank, ...) undone.
std::string unescape_mount_field(std::string_view field) {
  const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank. \400 would be 256, which is no byte, so
      // its text stays as written.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::expected<std::vector<InterfaceAddress>, std::string> read_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Saved at once, since building the string may change errno.
    const int error = errno;
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::vector<InterfaceAddress> result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    // The IPv6 length also has room for an IPv4 address and its terminator.
    char text[INET6_ADDRSTRLEN] = {};
    const int family = entry->ifa_addr->sa_family;
    const void* address = nullptr;
    if (family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(family, address, text, sizeof text) == nullptr) continue;
    result.push_back({entry->ifa_name, text});
  }
  freeifaddrs(list);
  return result;
}

// Disks are the mounts of block devices (device paths under /dev), each mount point once.
std::vector<Disk> read_disks() {
  std::vector<Disk> disks;
  const auto text = read_file("/proc/self/mounts");
  if (!text) return disks;
  std::set<std::string> seen;
  for (const MountEntry& mount : parse_mounts(*text)) {
    // Leaves out mounts such as proc and tmpfs, whose device field is not a path under /dev.
    if (!mount.device.starts_with("/dev/")) continue;
    // The first entry for a mount point wins. One device mounted in two places is still listed
    // twice.
    if (!seen.insert(mount.mount_point).second) continue;
    struct statvfs stats {};
    if (statvfs(mount.mount_point.c_str(), &stats) != 0) continue;
    // Block counts are in units of f_frsize; f_bsize stands in where that is zero.
    const std::uint64_t unit = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
    // f_bavail counts what unprivileged users may take, so blocks reserved for root are not shown
    // as available.
    disks.push_back({mount.device, mount.mount_point, saturating_mul(stats.f_blocks, unit),
                     saturating_mul(stats.f_bavail, unit)});
  }
  return disks;
}

std::string host_name() {
  // gethostname need not terminate a truncated name. It is told of one byte less than the zeroed
  // buffer holds, so a NUL always remains.
  char buffer[HOST_NAME_MAX + 2] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  // Optional, to tell a missing VERSION from an empty one: VERSION="" still wins over VERSION_ID.
  // A repeated key takes its last value.
  std::optional<std::string> version, version_id;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string value = os_release_value(line.substr(equals + 1));
    if (key == "NAME") release.name = value;
    if (key == "VERSION") version = value;
    if (key == "VERSION_ID") version_id = value;
  });
  // Rolling releases often carry only VERSION_ID; it is the version too.
  release.version = version ? *version : version_id.value_or("");
  return release;
}

CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo info;
  // Core ids repeat from socket to socket, so a core is the pair of both ids. Hardware threads of
  // one core share the pair: eight processors with core ids 0 to 3, each twice on one socket,
  // count as four cores.
  std::set<std::pair<std::string, std::string>> cores;
  bool in_cpu = false;
  std::string physical_id, core_id;
  // Closes the current processor entry; before the first one it adds nothing. An entry lacking
  // either id adds no core, so physical_cores can be 0 while `cpus` is filled.
  const auto finish = [&] {
    if (in_cpu && !physical_id.empty() && !core_id.empty()) cores.emplace(physical_id, core_id);
    in_cpu = false;
    physical_id.clear();
    core_id.clear();
  };
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      finish();
      in_cpu = true;
      info.cpus.emplace_back();
    } else if (!in_cpu) {
      // Skips lines before the first "processor", which also ensures that cpus.back() below has an
      // element.
      return;
    } else if (key == "model name") {
      info.cpus.back().brand = std::string(value);
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
    }
  });
  // No further "processor" line closes the last entry, so its core would be missed without this
  // call.
  finish();
  info.physical_cores = cores.size();
  return info;
}

MemoryInfo parse_meminfo(std::string_view text) {
  MemoryInfo memory;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    std::uint64_t multiplier = 1;
    // "16 kB" leaves "16 ", whose blank parse_u64 trims, and gives 16384 bytes. Values without the
    // unit are taken as they are.
    if (value.ends_with("kB")) {
      multiplier = 1024;
      value.remove_suffix(2);
    }
    std::uint64_t number = 0;
    if (!parse_u64(value, number)) return;
    number = saturating_mul(number, multiplier);
    if (key == "MemTotal") memory.total = number;
    if (key == "MemAvailable") memory.available = number;
    if (key == "MemFree") memory.free = number;
  });
  return memory;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> mounts;
  for_each_line(text, [&](std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Only the first three fields are needed; the rest of the line is not split.
    while (i < line.size() && fields.size() < 3) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      // Trailing blanks end the scan with i equal to start, which must not count as a field.
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 3) return;
    // Unescaped only after the split, so that a mount point written as /mnt/my\040disk stays one
    // field and then becomes "/mnt/my disk".
    mounts.push_back({unescape_mount_field(fields[0]), unescape_mount_field(fields[1]),
                      unescape_mount_field(fields[2])});
  });
  return mounts;
}

OsRelease read_os_release(const std::filesystem::path& root) {
  // The paths are relative because joining an absolute one would discard `root`. The first
  // readable file is used, even if it lacks some keys.
  for (const char* relative : {"etc/os-release", "usr/lib/os-release"}) {
    if (const auto text = read_file(root / relative)) return parse_os_release(*text);
  }
  return {};
}

SystemInfo snapshot() {
  SystemInfo info;
  info.os = read_os_release("/");
  if (const auto text = read_file("/proc/cpuinfo")) info.cpu = parse_cpuinfo(*text);
  // In this case no core was counted either, so physical_cores stays 0 beside the online count.
  if (info.cpu.cpus.empty()) {
    // Some kernels list no processor entries; the count of online CPUs still holds.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) info.cpu.cpus.resize(static_cast<std::size_t>(online));
  }
  if (const auto text = read_file("/proc/meminfo")) info.memory = parse_meminfo(*text);
  info.disks = read_disks();
  info.host_name = host_name();
  info.interfaces = read_interfaces();
  return info;
}

void log_system_info(const SystemInfo& info) {
  QMK_DEBUG(kTarget, "OS: \"" + info.os.name + " " + info.os.version + "\"");
  const std::string brand = info.cpu.cpus.empty() ? "<unnamed>" : info.cpu.cpus.front().brand;
  QMK_DEBUG(kTarget, "Processor: " + std::to_string(info.cpu.physical_cores) + " (" +
                         std::to_string(info.cpu.cpus.size()) + ") -> " + brand);
  // The figures come in bytes and the line labels them KB: they are shown in units of 1024 bytes.
  const MemoryInfo& memory = info.memory;
  // Guards the unsigned subtraction: if available exceeds total, used is 0 instead of a huge
  // number.
  const std::uint64_t used = memory.total > memory.available ? memory.total - memory.available : 0;
  QMK_DEBUG(kTarget, "Memory: " + std::to_string(used / 1024) + " KB / " +
                         std::to_string(memory.total / 1024) +
                         " KB (Free: " + std::to_string(memory.free / 1024) + " KB)");
  for (const Disk& disk : info.disks) {
    // A device name that is not UTF-8 is shown as an empty string, while the mount point goes
    // through lossy_utf8.
    QMK_TRACE(kTarget, "Disk: \"" + (is_utf8(disk.device) ? disk.device : std::string()) +
                           "\" -> " + lossy_utf8(disk.mount_point) +
                           " (Space: " + std::to_string(disk.available_bytes) + " B / " +
                           std::to_string(disk.total_bytes) + " B)");
  }
  QMK_DEBUG(kTarget, "Host name: \"" + info.host_name + "\"");
  // The interfaces come last because a failure returns here; a line added below would be lost with
  // them.
  if (!info.interfaces) {
    QMK_ERROR(kTarget, "Failed to read the network interfaces: " + info.interfaces.error());
    return;
  }
  for (const InterfaceAddress& entry : *info.interfaces) {
    QMK_TRACE(kTarget, "Interface: \"" + entry.name + "\" (" + entry.address + ")");
  }
}

// Takes a new snapshot on each call; nothing is cached.
void log_system_info() { log_system_info(snapshot()); }

}  // namespace tarnwick::qmk_logger
