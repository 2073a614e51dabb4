#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::qmk_logger::testing {

// One journal entry as it arrived: its fields in order, and whether it came in a memory file.
struct ReceivedEntry {
  std::vector<std::pair<std::string, std::string>> fields;
  bool via_memfd = false;
  // Set when the bytes did not parse as the native protocol.
  std::string parse_error;

  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  // The single value of `name`; absent when it is missing or appears more than once.
  std::optional<std::string> value(std::string_view name) const;
};

// Parses the native protocol: "NAME=value\n" or "NAME\n" + 64-bit little-endian length + value +
// "\n". Fails on anything else.
ReceivedEntry parse_journal_entry(std::string_view data);

// A unix datagram socket bound in a private temp directory, standing in for the journal.
class JournalReceiver {
 public:
  JournalReceiver();
  JournalReceiver(const JournalReceiver&) = delete;
  JournalReceiver& operator=(const JournalReceiver&) = delete;
  ~JournalReceiver();

  const std::filesystem::path& path() const { return path_; }

  // The next datagram's bytes (the content of a passed memory file, if one came), or absent when
  // none arrives within `timeout`. `via_memfd` tells which; `sealed` whether the file was sealed
  // against writes, growth and shrinking.
  struct Datagram {
    std::string bytes;
    bool via_memfd = false;
    bool sealed = false;
  };
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The next non-empty datagram, parsed (the connection check's empty datagram is skipped).
  std::optional<ReceivedEntry> next_entry(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // True when a datagram is waiting right now. Sends to a unix socket are queued before the
  // sender's call returns, so this needs no waiting.
  bool has_pending() const;

 private:
  tarnwick::testing::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tarnwick::qmk_logger::testing
