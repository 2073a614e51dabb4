#pragma once

// A small picture of the host the probe runs on, read from /proc, /sys, the os-release files,
// the mount table and the C library, and the summary lines written from it at start-up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::qmk_logger {

struct OsRelease {
  std::string name;     // empty when unknown
  std::string version;  // empty when unknown
};

struct Cpu {
  std::string brand;  // empty when unknown
};

struct CpuInfo {
  std::uint64_t physical_cores = 0;  // 0 when unknown
  std::vector<Cpu> cpus;             // one entry per logical CPU
};

struct MemoryInfo {  // all in bytes
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t free = 0;
};

struct MountEntry {
  std::string device;       // raw bytes, escapes undone
  std::string mount_point;  // raw bytes, escapes undone
  std::string fs_type;
};

struct Disk {
  std::string device;       // raw bytes; may not be valid UTF-8
  std::string mount_point;  // raw bytes; may not be valid UTF-8
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct InterfaceAddress {
  std::string name;
  std::string address;  // textual IPv4 or IPv6 form
};

struct SystemInfo {
  OsRelease os;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<Disk> disks;
  std::string host_name;  // empty when unknown
  // One entry per address; the error text when the interface list could not be read.
  std::expected<std::vector<InterfaceAddress>, std::string> interfaces;
};

// Parsers of the files' texts, so that they can be fed any text.
OsRelease parse_os_release(std::string_view text);
CpuInfo parse_cpuinfo(std::string_view text);
MemoryInfo parse_meminfo(std::string_view text);
std::vector<MountEntry> parse_mounts(std::string_view text);

// Readers below a root directory ("/" on the host): the os-release of <root>/etc, else of
// <root>/usr/lib; empty values when neither can be read.
OsRelease read_os_release(const std::filesystem::path& root);

// The host as it is now. Never fails: what cannot be read stays unknown.
SystemInfo snapshot();

// The summary lines of `info`, target "qmk_logger::system_info".
void log_system_info(const SystemInfo& info);

// Takes a snapshot of the host and writes its summary lines.
void log_system_info();

}  // namespace tarnwick::qmk_logger
