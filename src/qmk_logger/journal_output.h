#pragma once

#include <string>
#include <string_view>

#include "qmk_logger/config.h"
#include "qmk_logger/dispatcher.h"

namespace tarnwick::qmk_logger {

// Where the journal takes entries in its native protocol.
inline constexpr std::string_view kJournalSocketPath = "/run/systemd/journal/socket";

// The journal channel's entry: empty when its level is off or the journal cannot be reached.
ChannelEntry make_journal_entry(const JournaldConfig& journald);

// The same at another socket path (tests use a socket of their own).
ChannelEntry make_journal_entry(const JournaldConfig& journald, std::string_view socket_path);

// The file name of the running executable, as SYSLOG_IDENTIFIER shows it.
std::string executable_name();

}  // namespace tarnwick::qmk_logger
