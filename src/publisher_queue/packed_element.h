#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/laned_queue.h"

namespace tarnwick::publisher_queue {

// One outgoing result: the job's number and the encoded bytes of one JobDataMessage. The item
// of the job-data and fastlane queues; producers offer it without waiting.
struct PackedElement {
  std::int32_t job_id = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const PackedElement&, const PackedElement&) = default;
};

// "PackedElement { job_id: 7, bytes: 12 }": the payload only by its length.
std::string debug(const PackedElement& element);

// The job-data and fastlane queues. Producers (the plug-in callback's routing and the momo
// source's error results) only ever `try_send`; a full or closed queue drops the element. Module
// threads report into them all at once, hence a queue of a lane per sending thread.
using ElementQueue = runtime::LanedQueue<PackedElement>;
using JobDataSender = runtime::LanedSender<PackedElement>;
using JobDataReceiver = runtime::LanedReceiver<PackedElement>;
using FastlaneSender = runtime::LanedSender<PackedElement>;
using FastlaneReceiver = runtime::LanedReceiver<PackedElement>;

}  // namespace tarnwick::publisher_queue
