#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::publisher {

// The name of the header by which a stream recognises a message it already stored: a batch
// stored by the server after the publisher gave up waiting for the acknowledgement is stored
// only once when the retry carries the same id (within the stream's duplicate window).
inline constexpr const char* kMessageIdHeader = "Nats-Msg-Id";

// The ids of one publisher's batches: a random 128-bit prefix drawn once per publisher (so ids
// of an earlier run of the probe, still in the window after a restart, are never met again)
// and a sequence number. Every id has the same length, so the header room a batch is planned
// with stays right whichever id it gets.
class MessageIds {
 public:
  // 32 hex digits, "-", 16 hex digits.
  static constexpr std::size_t kLength = 49;

  MessageIds();

  // A fresh id: never returned before by this generator.
  std::string next();

 private:
  std::string prefix_;
  std::uint64_t sequence_ = 0;
};

}  // namespace tarnwick::publisher
