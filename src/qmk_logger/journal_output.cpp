#include "qmk_logger/journal_output.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "qmk_logger/journal_channel.h"

namespace tarnwick::qmk_logger {

ChannelEntry make_journal_entry(const JournaldConfig& journald) {
  return make_journal_entry(journald, kJournalSocketPath);
}

ChannelEntry make_journal_entry(const JournaldConfig& journald, std::string_view socket_path) {
  if (journald.level == Level::Off) return ChannelEntry{};
  auto socket = JournalSocket::open(socket_path);
  // A host without a journal simply has no journal channel; nothing is said about it.
  if (!socket) return ChannelEntry{};
  JournalFormat format{journald.field_prefix, executable_name()};
  return ChannelEntry{journald.level,
                      std::make_unique<JournalChannel>(std::move(*socket), std::move(format))};
}

std::string executable_name() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && path.has_filename()) {
    std::string name = path.filename().string();
    // The kernel marks an executable replaced on disk while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) {
      name.resize(name.size() - kDeleted.size());
    }
    return name;
  }
  return program_invocation_short_name;
}

}  // namespace tarnwick::qmk_logger
