#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nats_client/message.h"

namespace tarnwick::publisher {

// The bytes a message's header block takes on the wire, where the server counts them against
// its maximum payload: "NATS/1.0\r\n", a "name: value\r\n" line per header and a closing
// "\r\n". A message without headers has no block at all: 0.
std::size_t header_block_len(const tarnwick::nats_client::Headers& headers);

// The trace-context headers for a publication made now. None has an empty value (an empty
// trace state is left out), so their block length is what the server will count.
tarnwick::nats_client::Headers trace_headers();

// The header bytes of a publication with `message_id` (none when empty) and, with
// `with_trace`, the trace context that its "publish" span will carry. The span is made only
// when the publication is, so its context cannot be measured before: where no span is current
// (the publisher's own task) the room of a traceparent is kept while the OpenTelemetry output
// is on, since a span started there begins a trace of its own and carries no trace state.
std::size_t publication_header_len(std::string_view message_id, bool with_trace);

// The headers of a publication made now: the trace context and `message_id` (when not empty).
// The trace context is left out when it would push a payload of `payload_len` bytes over
// `max_payload` (the data must go out, the trace context may stay behind); so is the id, should
// even it alone not fit.
tarnwick::nats_client::Headers publication_headers(std::size_t payload_len,
                                                   std::uint64_t max_payload,
                                                   std::string_view message_id = {});

}  // namespace tarnwick::publisher
