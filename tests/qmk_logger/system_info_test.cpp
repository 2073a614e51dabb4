/*
 * Tests the host summary in layers: parsers fed with literal text, the log writer fed with
 * hand-built values, and one snapshot of the machine the test runs on. The parsers report missing
 * or malformed values as empty strings and zeros, and the log writer is tested on such defaults
 * too. Log text is compared exactly because its input is fixed, while the snapshot is held to
 * relations between its values and to what the system itself reports.
 */
#include "qmk_logger/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qmk_logger/capture.h"
#include "support/temp_dir.h"

namespace tarnwick::qmk_logger {
namespace {

constexpr std::string_view kTarget = "qmk_logger::system_info";

using tarnwick::testing::TempDir;

TEST(OsRelease, ReadsNameAndVersionFromFixtures) {
  struct Case {
    std::string text;
    std::string name;
    std::string version;
  };
  // VERSION takes precedence over VERSION_ID even when it comes later, so the first case gives "12
  // (bookworm)" and not "12"; VERSION_ID serves when VERSION is absent, as in the second.
  // PRETTY_NAME must not be mistaken for NAME, and a commented assignment does not count.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux", "12 (bookworm)"},
      {"NAME=Arch\nVERSION_ID=rolling\n", "Arch", "rolling"},
      {"NAME='Single quoted'\n# VERSION=commented\n", "Single quoted", ""},
      {"VERSION=\"3 \\\"x\\\"\"\n", "", "3 \"x\""},
      {"", "", ""},
      {"garbage without equals\n\n", "", ""},
  };
  for (const Case& c : cases) {
    const OsRelease release = parse_os_release(c.text);
    EXPECT_EQ(release.name, c.name) << c.text;
    EXPECT_EQ(release.version, c.version) << c.text;
  }
}

TEST(OsRelease, FallsBackToUsrLibAndToUnknown) {
  // Reading below a temporary root keeps the host's own files out of the result.
  TempDir root;
  EXPECT_EQ(read_os_release(root.path()).name, "");
  EXPECT_EQ(read_os_release(root.path()).version, "");
  root.write("usr/lib/os-release", "NAME=Lib\nVERSION=1\n");
  EXPECT_EQ(read_os_release(root.path()).name, "Lib");
  root.write("etc/os-release", "NAME=Etc\n");
  const OsRelease etc = read_os_release(root.path());
  EXPECT_EQ(etc.name, "Etc");
  // The file in etc replaces the one in usr/lib as a whole: the version stays empty and is not
  // filled in with the "1" still present there.
  EXPECT_EQ(etc.version, "");
}

TEST(CpuInfo, CountsLogicalCpusAndPhysicalCores) {
  // Two packages of one core each with two threads per core, plus a CPU without topology.
  std::string text;
  // Each row is a physical id and a core id. Core ids repeat from package to package, so a core is
  // identified by the pair: the rows hold (0, 0) and (1, 0), two cores, where core ids alone would
  // give one.
  const char* topology[][2] = {{"0", "0"}, {"0", "0"}, {"1", "0"}, {"1", "0"}};
  for (int i = 0; i < 4; ++i) {
    text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\n";
    text += "model name\t: Brand " + std::to_string(i) + " CPU @ 2.00GHz\n";
    text += std::string("physical id\t: ") + topology[i][0] + "\n";
    text += std::string("core id\t\t: ") + topology[i][1] + "\n\n";
  }
  const CpuInfo info = parse_cpuinfo(text);
  ASSERT_EQ(info.cpus.size(), 4u);
  EXPECT_EQ(info.physical_cores, 2u);
  EXPECT_EQ(info.cpus[0].brand, "Brand 0 CPU @ 2.00GHz");
  EXPECT_EQ(info.cpus[3].brand, "Brand 3 CPU @ 2.00GHz");

  // The last block has no blank line after it and must still count as a CPU. Without topology
  // lines the core count stays zero, although two CPUs are listed.
  const CpuInfo bare = parse_cpuinfo("processor : 0\nBogoMIPS : 50\n\nprocessor : 1\n");
  EXPECT_EQ(bare.cpus.size(), 2u);
  EXPECT_EQ(bare.physical_cores, 0u);
  EXPECT_EQ(bare.cpus[0].brand, "");
  EXPECT_TRUE(parse_cpuinfo("").cpus.empty());
}

TEST(MemInfo, ConvertsKilobytesToBytes) {
  const MemoryInfo memory = parse_meminfo(
      "MemTotal:       16318412 kB\nMemFree:         1234567 kB\n"
      "MemAvailable:    8000000 kB\nBuffers:          100 kB\nHugePages_Total:       0\n");
  // The ull suffix keeps the product in 64 bits: 16318412 * 1024 is 16710053888, too large for 32.
  EXPECT_EQ(memory.total, 16318412ull * 1024);
  EXPECT_EQ(memory.free, 1234567ull * 1024);
  EXPECT_EQ(memory.available, 8000000ull * 1024);
  const MemoryInfo broken = parse_meminfo("MemTotal: lots kB\nMemFree:\n");
  EXPECT_EQ(broken.total, 0u);
  EXPECT_EQ(broken.free, 0u);
}

TEST(Mounts, UndoesEscapesOfFields) {
  const auto mounts = parse_mounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /mnt/my\\040disk\\011tab ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "short line\n"
      "/dev/sdc1 /back\\134slash\\9 xfs rw 0 0\n");
  // Of the five lines, "short line" has too few fields and is skipped.
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].device, "/dev/sda1");
  EXPECT_EQ(mounts[0].mount_point, "/");
  // Escapes are three octal digits: 040 is 32, a space, and 011 is 9, a tab.
  EXPECT_EQ(mounts[1].mount_point, "/mnt/my disk\ttab");
  EXPECT_EQ(mounts[2].fs_type, "proc");
  // Octal 134 is 92, the backslash itself. "\9" is no octal escape and is kept as written.
  EXPECT_EQ(mounts[3].mount_point, "/back\\slash\\9");
}

SystemInfo fixture_info() {
  SystemInfo info;
  info.os = {"Debian GNU/Linux", "12 (bookworm)"};
  info.cpu.physical_cores = 4;
  info.cpu.cpus = {{"Brand A"}, {"Brand B"}};
  // Free memory is 3071 bytes, one short of 3 KB, so the expected 2 KB shows that sizes are
  // rounded down.
  info.memory = {.total = 8 * 1024 * 1024, .available = 3 * 1024 * 1024, .free = 2048 + 1023};
  info.disks = {{"/dev/sda1", "/", 1000, 400}, {"\xff\xfe", "/mnt/\xffx", 20, 10}};
  info.host_name = "probe-host";
  info.interfaces = std::vector<InterfaceAddress>{{"eth0", "192.0.2.7"}, {"eth0", "2001:db8::7"}};
  return info;
}

TEST(LogSystemInfo, WritesTheSummaryInOrder) {
  testing::Capture capture;
  log_system_info(fixture_info());
  const auto events = capture.events();
  // The first memory figure is total minus available, 8192 - 3072 = 5120 KB, whereas the first
  // disk figure is the available space itself. A device name that is not UTF-8 is logged as empty,
  // but a bad byte in a mount point becomes U+FFFD, the bytes EF BF BD.
  const std::pair<Level, std::string> expected[] = {
      {Level::Debug, "OS: \"Debian GNU/Linux 12 (bookworm)\""},
      {Level::Debug, "Processor: 4 (2) -> Brand A"},
      {Level::Debug, "Memory: 5120 KB / 8192 KB (Free: 2 KB)"},
      {Level::Trace, "Disk: \"/dev/sda1\" -> / (Space: 400 B / 1000 B)"},
      {Level::Trace, "Disk: \"\" -> /mnt/\xef\xbf\xbdx (Space: 10 B / 20 B)"},
      {Level::Debug, "Host name: \"probe-host\""},
      {Level::Trace, "Interface: \"eth0\" (192.0.2.7)"},
      {Level::Trace, "Interface: \"eth0\" (2001:db8::7)"},
  };
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, expected[i].first) << i;
    EXPECT_EQ(events[i].message, expected[i].second) << i;
    EXPECT_EQ(events[i].target, kTarget) << i;
  }
}

TEST(LogSystemInfo, UnknownValuesAndUnreadableInterfaces) {
  SystemInfo info;
  info.interfaces = std::unexpected(std::string("Permission denied"));
  testing::Capture capture;
  log_system_info(info);
  const auto events = capture.events();
  // With no disks there is no disk line, and the interface failure adds one error event after the
  // others instead of suppressing the summary.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].message, "OS: \" \"");
  EXPECT_EQ(events[1].message, "Processor: 0 (0) -> <unnamed>");
  EXPECT_EQ(events[2].message, "Memory: 0 KB / 0 KB (Free: 0 KB)");
  EXPECT_EQ(events[3].message, "Host name: \"\"");
  EXPECT_EQ(events[4].level, Level::Error);
  EXPECT_EQ(events[4].target, kTarget);
  EXPECT_EQ(events[4].message, "Failed to read the network interfaces: Permission denied");
}

TEST(Snapshot, DescribesTheRealHost) {
  const SystemInfo info = snapshot();
  EXPECT_GT(info.cpu.cpus.size(), 0u);
  EXPECT_GT(info.memory.total, 0u);
  EXPECT_LE(info.memory.available, info.memory.total);
  // The zeroed buffer and the byte held back below keep the name terminated even if it is cut
  // short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info.host_name, host);
  // This has to be an ASSERT, as the loop below dereferences the value.
  ASSERT_TRUE(info.interfaces.has_value()) << info.interfaces.error();
  bool loopback = false;
  for (const auto& entry : *info.interfaces) loopback = loopback || entry.address == "127.0.0.1";
  EXPECT_TRUE(loopback);
  for (const auto& disk : info.disks) EXPECT_GE(disk.total_bytes, disk.available_bytes);
}

}  // namespace
}  // namespace tarnwick::qmk_logger
