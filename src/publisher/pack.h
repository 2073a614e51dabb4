#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "publisher_queue/packed_element.h"

namespace tarnwick::publisher {

using tarnwick::publisher_queue::PackedElement;

// How much of the buffer's front goes into the next publication.
struct BatchPlan {
  // Elements taken from the front, in order. 0: the front element alone can never fit.
  std::size_t count = 0;
  // The exact length of those elements encoded as one PackedMessages.
  std::size_t encoded_len = 0;

  friend bool operator==(const BatchPlan&, const BatchPlan&) = default;
};

// Takes elements from the front of `buffer` while the encoded batch plus `header_len` bytes of
// message headers stays within `max_payload`, the server's limit for one message. Each element
// is measured exactly as it will be written (its key, length and both fields), so a batch never
// exceeds the limit and the server never refuses it for its size. The first element that does
// not fit ends the batch, even when a later, smaller one would fit.
BatchPlan plan_batch(std::span<const PackedElement> buffer, std::uint64_t max_payload,
                     std::size_t header_len);

// The next publication: its batch and whether it carries the trace context.
struct PublicationPlan {
  BatchPlan batch;
  bool with_trace = true;

  friend bool operator==(const PublicationPlan&, const PublicationPlan&) = default;
};

// Plans the batch with the room of the full headers (`traced_header_len`). Only when the front
// element alone cannot fit with them does it go out alone with the headers that must stay
// (`bare_header_len`, the message id), leaving the trace context behind; a batch of several
// elements always keeps it.
PublicationPlan plan_publication(std::span<const PackedElement> buffer, std::uint64_t max_payload,
                                 std::size_t traced_header_len, std::size_t bare_header_len);

// The elements encoded as one PackedMessages, in order; the element bytes are copied once.
std::vector<std::uint8_t> encode_batch(std::span<const PackedElement> elements);

}  // namespace tarnwick::publisher
