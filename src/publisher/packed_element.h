#pragma once

#include <cstdint>
#include <vector>

namespace publisher {

// One outgoing result: the job's number and the encoded bytes of one JobDataMessage. The item
// of the job-data and fastlane queues; producers offer it without waiting.
struct PackedElement {
  std::int32_t job_id = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const PackedElement&, const PackedElement&) = default;
};

}  // namespace publisher
