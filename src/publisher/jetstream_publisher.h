#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nats_client/client.h"
#include "publisher/backend.h"

namespace tarnwick::publisher {

// The job data's back end: a stream publication that counts only once the server has
// acknowledged storing it. The client's stream context uses the API prefix "$JS.API" and
// bounds the send and the wait for the acknowledgement by 5 s each.
class JetStreamPublisher final : public PublishBackend {
 public:
  explicit JetStreamPublisher(tarnwick::nats_client::Client client);

  std::uint64_t maximum_payload() const override;
  boost::asio::awaitable<bool> is_connected() override;
  std::size_t header_len(std::string_view message_id, bool with_trace) override;
  // Within the TRACE span "publish" (field `subject`), with the span's trace context in the
  // headers and the message id as "Nats-Msg-Id". Fails when the send fails or times out, when no
  // acknowledgement comes in time, or when the server answers with an error (no stream for the
  // subject, for example).
  boost::asio::awaitable<std::expected<void, PublishError>> publish(
      std::string subject, std::string message_id, std::vector<std::uint8_t> payload) override;
  // The same, its acknowledgement awaited by the publisher among its other inputs; the span
  // spans the send and the taking of the outcome. Its `then` makes the next batch ready to be
  // sent by the connection at this one's acknowledgement, with the trace context of a span of
  // its own, made then.
  std::unique_ptr<PendingPublication> start(boost::asio::any_io_executor executor,
                                            const std::string& subject,
                                            const std::string& message_id,
                                            std::vector<std::uint8_t>&& payload) override;

 private:
  tarnwick::nats_client::Client client_;
};

}  // namespace tarnwick::publisher
