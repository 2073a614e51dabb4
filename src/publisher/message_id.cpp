/*
 * Makes message ids from a random prefix and a counter.
 */
#include "publisher/message_id.h"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace tarnwick::publisher {

MessageIds::MessageIds() {
  const boost::uuids::uuid random = boost::uuids::random_generator()();
  prefix_.reserve(32);
  for (const std::uint8_t byte : random) prefix_ += fmt::format("{:02x}", byte);
}

// The counter is raised first, so the first id ends in 0000000000000001; zero padding keeps the
// length at 32 + 1 + 16 = 49.
std::string MessageIds::next() { return fmt::format("{}-{:016x}", prefix_, ++sequence_); }

}  // namespace tarnwick::publisher
