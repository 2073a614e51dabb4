#include "qmk_logger/journal_output.h"

namespace qmk_logger {

// The journal writer is not part of this build yet: the channel is left out, as it is on a
// host without a journal.
ChannelEntry make_journal_entry(const JournaldConfig& journald) {
  (void)journald;
  return ChannelEntry{};
}

}  // namespace qmk_logger
