#include "qmk_logger/journal_channel.h"

namespace tarnwick::qmk_logger {

void JournalChannel::on_event(const Event& event, SpanContext spans) {
  // A lost entry must never stop the process.
  (void)socket_.send(encode_journal_entry(format_, event, spans));
}

}  // namespace tarnwick::qmk_logger
