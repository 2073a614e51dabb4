#pragma once

#include <cstddef>
#include <cstdint>

#include "nats_client/message.h"

namespace publisher::publisher {

// The bytes a message's header block takes on the wire, where the server counts them against
// its maximum payload: "NATS/1.0\r\n", a "name: value\r\n" line per header and a closing
// "\r\n". A message without headers has no block at all: 0.
std::size_t header_block_len(const tarnwick::nats::Headers& headers);

// The trace-context headers for a publication made now. None has an empty value (an empty
// trace state is left out), so their block length is what the server will count.
tarnwick::nats::Headers trace_headers();

// The trace-context headers for a publication made now, left out when they would push a
// payload of `payload_len` bytes over `max_payload`: the data must go out, the trace context
// may stay behind.
tarnwick::nats::Headers publication_headers(std::size_t payload_len, std::uint64_t max_payload);

}  // namespace publisher::publisher
