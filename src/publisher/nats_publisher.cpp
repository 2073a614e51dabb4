/*
 * Publishes plain messages, without an acknowledgement to wait for. Both publish and start go
 * through send, which does the whole work synchronously under a span, so the outcome is known
 * before either returns it.
 */
#include "publisher/nats_publisher.h"

#include <string_view>
#include <utility>

#include "publisher/headers.h"
#include "qmk_logger/log.h"

namespace tarnwick::publisher {

NatsPublisher::NatsPublisher(tarnwick::nats_client::Client client) : client_(std::move(client)) {}

std::uint64_t NatsPublisher::maximum_payload() const { return client_.max_payload(); }

boost::asio::awaitable<bool> NatsPublisher::is_connected() { co_return client_.is_connected(); }

// The message id is ignored here because send passes none to publication_headers; counting it
// would reserve room that no header uses.
std::size_t NatsPublisher::header_len(std::string_view, bool with_trace) {
  return publication_header_len({}, with_trace);
}

std::expected<void, PublishError> NatsPublisher::send(const std::string& subject,
                                                      const std::vector<std::uint8_t>& payload) {
  const qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kBackendTarget, "publish",
                                         qmk_logger::field("subject", subject));
  // The headers are built within the span so that they can carry its trace context, and bytes is a
  // view that stays valid because payload outlives the call.
  return qmk_logger::in_span(span, [&] {
    const tarnwick::nats_client::Headers headers =
        publication_headers(payload.size(), client_.max_payload());
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::expected<void, PublishError> result;
    if (auto sent = client_.publish(subject, headers, bytes); !sent) {
      result = std::unexpected(PublishError{sent.error().debug()});
    }
    return result;
  });
}

boost::asio::awaitable<std::expected<void, PublishError>> NatsPublisher::publish(
    std::string subject, std::string, std::vector<std::uint8_t> payload) {
  // Nothing is awaited, so the coroutine runs to its end without suspending once it is started.
  std::expected<void, PublishError> outcome = send(subject, payload);
  co_return outcome;
}

std::unique_ptr<PendingPublication> NatsPublisher::start(boost::asio::any_io_executor,
                                                         const std::string& subject,
                                                         const std::string&,
                                                         std::vector<std::uint8_t>&& payload) {
  // Taking the bytes over frees them when start returns, whatever the caller does with its emptied
  // vector.
  const std::vector<std::uint8_t> sent_bytes = std::move(payload);
  return std::make_unique<DonePublication>(send(subject, sent_bytes));
}

}  // namespace tarnwick::publisher
