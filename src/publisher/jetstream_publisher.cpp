/*
 * Publishes to a stream in two ways that share the span and header helpers. publish is a coroutine
 * that ends with the acknowledgement or an error. start sends at once and returns a pending
 * publication around the acknowledgement, whose outcome the caller reads with take and to which it
 * may chain the next batch with then. Headers are built while the publication's own span is
 * current, so that they can carry its trace context.
 */
#include "publisher/jetstream_publisher.h"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "publisher/headers.h"
#include "qmk_logger/instrument.h"
#include "qmk_logger/log.h"

namespace tarnwick::publisher {

namespace {

// Everything is taken by value, so the coroutine owns its subject, id and bytes while it is
// suspended.
boost::asio::awaitable<std::expected<void, PublishError>> publish_to_stream(
    tarnwick::nats_client::Client client, std::string subject, std::string message_id,
    std::vector<std::uint8_t> payload) {
  // Built in a statement of its own, because the call below moves payload away and its size is
  // needed here.
  tarnwick::nats_client::Headers headers =
      publication_headers(payload.size(), client.max_payload(), message_id);
  const std::expected<void, tarnwick::nats_client::Error> acknowledged =
      co_await client.jetstream_publish(std::move(subject), std::move(headers), std::move(payload));
  std::expected<void, PublishError> result;
  if (!acknowledged) result = std::unexpected(PublishError{acknowledged.error().debug()});
  co_return result;
}

// The TRACE span of one publication.
qmk_logger::Span publish_span(const std::string& subject) {
  return QMK_SPAN(qmk_logger::Level::Trace, kBackendTarget, "publish",
                  qmk_logger::field("subject", subject));
}

// `send(headers, bytes)` of `payload` within `span`, with the span's trace context and
// `message_id` in the headers.
template <typename Send>
auto send_in_span(const qmk_logger::Span& span, const tarnwick::nats_client::Client& client,
                  std::span<const std::uint8_t> payload, const std::string& message_id, Send send) {
  // The headers have to be built inside in_span, as publication_headers reads the trace context
  // that is current at that moment. send gets only a view of the payload, so the caller must keep
  // the bytes alive until this returns.
  return qmk_logger::in_span(span, [&] {
    const tarnwick::nats_client::Headers headers =
        publication_headers(payload.size(), client.max_payload(), message_id);
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    return send(headers, bytes);
  });
}

// A stream publication the connection has taken, its acknowledgement to come.
class StreamPublication final : public PendingPublication {
 public:
  StreamPublication(tarnwick::nats_client::Client client, qmk_logger::Span span,
                    tarnwick::nats_client::StreamAck ack)
      : client_(std::move(client)), span_(std::move(span)), ack_(std::move(ack)) {}

  std::unique_ptr<PendingPublication> then(boost::asio::any_io_executor executor,
                                           const std::string& subject,
                                           const std::string& message_id,
                                           std::span<const std::uint8_t> payload) override {
    qmk_logger::Span span = publish_span(subject);
    std::expected<tarnwick::nats_client::StreamAck, tarnwick::nats_client::Error> made =
        send_in_span(span, client_, payload, message_id, [&](const auto& headers, auto bytes) {
          return client_.jetstream_send_after(ack_, std::move(executor), subject, headers, bytes);
        });
    // Whatever kept it from being made will answer the task's own attempt as well.
    if (!made) return nullptr;
    // The follower has its own copy of the client, its own span and its own acknowledgement, so it
    // is waited for and taken separately, and a further batch can be chained to it in turn.
    return std::make_unique<StreamPublication>(client_, std::move(span), std::move(*made));
  }

  // A publication made by then can exist well before its turn comes, so its time limit starts anew
  // when the wait for it begins.
  void begin_wait() override { ack_.restart_limit(); }

  bool ready() const override { return ack_.ready(); }
  void attach(runtime::DoorbellPtr bell) override { ack_.attach(std::move(bell)); }

  std::expected<void, PublishError> take() override {
    // The span is entered again so that the taking falls within it, although the send has long
    // returned.
    const qmk_logger::EnteredSpan entered = span_.enter();
    std::optional<tarnwick::nats_client::StreamAck::Outcome> outcome = ack_.take();
    std::expected<void, PublishError> result;
    // Two layers are unwrapped: an empty optional means there is no outcome left to take, an
    // outcome without a value means the publication failed.
    if (!outcome) {
      result = std::unexpected(PublishError{"the result was taken already"});
    } else if (!*outcome) {
      result = std::unexpected(PublishError{outcome->error().debug()});
    }
    return result;
  }

 private:
  tarnwick::nats_client::Client client_;
  // Held here so that the span stays open from the send until this object is destroyed.
  qmk_logger::Span span_;
  tarnwick::nats_client::StreamAck ack_;
};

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
  // Made before the work, which moves subject away.
  qmk_logger::Span span = publish_span(subject);
  // Creating the awaitable runs nothing yet: its body, the building of the headers included,
  // starts only once it is awaited under the span.
  auto work =
      publish_to_stream(client_, std::move(subject), std::move(message_id), std::move(payload));
  std::expected<void, PublishError> outcome =
      co_await qmk_logger::instrument(std::move(span), std::move(work));
  co_return outcome;
}

std::unique_ptr<PendingPublication> JetStreamPublisher::start(boost::asio::any_io_executor executor,
                                                              const std::string& subject,
                                                              const std::string& message_id,
                                                              std::vector<std::uint8_t>&& payload) {
  qmk_logger::Span span = publish_span(subject);
  // The library copies the bytes into its message: they are freed here.
  const std::vector<std::uint8_t> sent_bytes = std::move(payload);
  std::expected<tarnwick::nats_client::StreamAck, tarnwick::nats_client::Error> sent =
      send_in_span(span, client_, sent_bytes, message_id, [&](const auto& headers, auto bytes) {
        return client_.jetstream_send(std::move(executor), subject, headers, bytes);
      });
  // A send that fails at once becomes a publication that already holds its error, so the caller
  // meets it on the same path as a late failure; unlike then, start never returns null.
  if (!sent) {
    return std::make_unique<DonePublication>(std::unexpected(PublishError{sent.error().debug()}));
  }
  // The publication keeps no payload, and the bytes are gone when start returns: a caller that may
  // have to retry must keep what it encoded them from.
  return std::make_unique<StreamPublication>(client_, std::move(span), std::move(*sent));
}

}  // namespace tarnwick::publisher
