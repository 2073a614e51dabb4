#pragma once

#include "qmk_logger/channel.h"
#include "qmk_logger/journal_encode.h"
#include "qmk_logger/journal_socket.h"

namespace tarnwick::qmk_logger {

// Sends each event as one journal entry. Span enter and exit write nothing here. Each entry is
// one datagram (or one memory file), so entries of different threads never mix.
class JournalChannel final : public Channel {
 public:
  JournalChannel(JournalSocket socket, JournalFormat format)
      : socket_(std::move(socket)), format_(std::move(format)) {}

  void on_event(const Event& event, SpanContext spans) override;

 private:
  JournalSocket socket_;
  JournalFormat format_;
};

}  // namespace tarnwick::qmk_logger
