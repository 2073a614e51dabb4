#pragma once

#include "qmk_logger/config.h"
#include "qmk_logger/dispatcher.h"

namespace qmk_logger {

// The journal channel's entry: empty when its level is off or the journal cannot be reached.
ChannelEntry make_journal_entry(const JournaldConfig& journald);

}  // namespace qmk_logger
