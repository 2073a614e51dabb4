#include "publisher/jetstream_publisher.h"

#include <utility>

#include "publisher/headers.h"
#include "qmk_logger/instrument.h"
#include "qmk_logger/log.h"

namespace tarnwick::publisher {

namespace {

boost::asio::awaitable<std::expected<void, PublishError>> publish_to_stream(
    tarnwick::nats_client::Client client, std::string subject, std::string message_id,
    std::vector<std::uint8_t> payload) {
  tarnwick::nats_client::Headers headers =
      publication_headers(payload.size(), client.max_payload(), message_id);
  const std::expected<void, tarnwick::nats_client::Error> acknowledged =
      co_await client.jetstream_publish(std::move(subject), std::move(headers), std::move(payload));
  std::expected<void, PublishError> result;
  if (!acknowledged) result = std::unexpected(PublishError{acknowledged.error().debug()});
  co_return result;
}

}  // namespace

JetStreamPublisher::JetStreamPublisher(tarnwick::nats_client::Client client)
    : client_(std::move(client)) {}

std::uint64_t JetStreamPublisher::maximum_payload() const { return client_.max_payload(); }

boost::asio::awaitable<bool> JetStreamPublisher::is_connected() {
  co_return client_.is_connected();
}

std::size_t JetStreamPublisher::header_len(std::string_view message_id, bool with_trace) {
  return publication_header_len(message_id, with_trace);
}

boost::asio::awaitable<std::expected<void, PublishError>> JetStreamPublisher::publish(
    std::string subject, std::string message_id, std::vector<std::uint8_t> payload) {
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kBackendTarget, "publish",
                                   qmk_logger::field("subject", subject));
  auto work =
      publish_to_stream(client_, std::move(subject), std::move(message_id), std::move(payload));
  std::expected<void, PublishError> outcome =
      co_await qmk_logger::instrument(std::move(span), std::move(work));
  co_return outcome;
}

}  // namespace tarnwick::publisher
