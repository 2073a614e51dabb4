#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nats_client/client.h"
#include "publisher/backend.h"

namespace tarnwick::publisher {

// The fastlane's back end: a plain publish, done once the connection has taken the message.
class NatsPublisher final : public PublishBackend {
 public:
  explicit NatsPublisher(tarnwick::nats_client::Client client);

  std::uint64_t maximum_payload() const override;
  boost::asio::awaitable<bool> is_connected() override;
  std::size_t header_len(std::string_view message_id, bool with_trace) override;
  // Within the TRACE span "publish" (field `subject`), with the span's trace context in the
  // headers. Fails only when the connection can take no more messages. A plain subject keeps
  // nothing, so the message id is not sent.
  boost::asio::awaitable<std::expected<void, PublishError>> publish(
      std::string subject, std::string message_id, std::vector<std::uint8_t> payload) override;
  // The same, done when it returns.
  std::unique_ptr<PendingPublication> start(boost::asio::any_io_executor executor,
                                            const std::string& subject,
                                            const std::string& message_id,
                                            std::vector<std::uint8_t>&& payload) override;

 private:
  std::expected<void, PublishError> send(const std::string& subject,
                                         const std::vector<std::uint8_t>& payload);

  tarnwick::nats_client::Client client_;
};

}  // namespace tarnwick::publisher
