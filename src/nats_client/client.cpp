#include "nats_client/client.h"

#include <cstdlib>

#include "nats_client/connection.h"
#include "runtime/blocking_pool.h"

namespace tarnwick::nats_client {

namespace {

// How long a stream publication may wait for its acknowledgement.
constexpr std::int64_t kJetStreamWaitMs = 5000;
// How long a write of the buffer waits for the server's answer before the next may start
// (while reconnecting, the buffer is written on reconnection anyway).
constexpr std::int64_t kBufferedWriteWaitMs = 200;

Error no_connection() { return Error{NATS_CONNECTION_CLOSED, "the client has no connection"}; }

// A message owned for the length of one call.
struct MsgDeleter {
  void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

std::expected<MsgPtr, Error> make_message(const std::string& subject, const Headers& headers,
                                          std::string_view payload, const detail::Redactor& r) {
  natsMsg* raw = nullptr;
  natsStatus status = natsMsg_Create(&raw, subject.c_str(), nullptr, payload.data(),
                                     static_cast<int>(payload.size()));
  if (status != NATS_OK) return std::unexpected(detail::library_error(status, &r));
  MsgPtr msg(raw);
  for (const auto& [name, value] : headers) {
    // The library writes an empty value in a form its own reader takes for the start of the
    // next header line (or refuses the whole block): such a header would spoil the others.
    if (value.empty()) continue;
    status = natsMsgHeader_Add(msg.get(), name.c_str(), value.c_str());
    if (status != NATS_OK) return std::unexpected(detail::library_error(status, &r));
  }
  return msg;
}

}  // namespace

boost::asio::awaitable<std::expected<Subscription, Error>> Client::subscribe(std::string subject) {
  if (!connection_) co_return std::unexpected(no_connection());
  auto [sender, receiver] = runtime::bounded_queue<Message>(detail::kSubscriptionCapacity);
  auto core = std::make_shared<detail::SubscriptionCore>();
  core->subject = std::move(subject);
  core->connection = connection_;
  core->set_sender(std::move(sender));
  // Registered first: a connection opened anew meanwhile then makes it again on its own.
  connection_->add(core);
  if (auto attached = core->attach_current(); !attached) {
    Error error = std::move(attached.error());
    co_return std::unexpected(std::move(error));
  }
  Subscription subscription(std::move(core), std::move(receiver));
  co_return subscription;
}

std::expected<void, Error> Client::publish(std::string_view subject, const Headers& headers,
                                           std::string_view payload) {
  if (!connection_) return std::unexpected(no_connection());
  const detail::Redactor& redactor = connection_->sink().redactor();
  const std::string subject_text(subject);
  const std::shared_ptr<detail::Link> link = connection_->link();
  natsStatus status = NATS_OK;
  if (headers.empty()) {
    status = natsConnection_Publish(link->nc, subject_text.c_str(), payload.data(),
                                    static_cast<int>(payload.size()));
  } else {
    auto msg = make_message(subject_text, headers, payload, redactor);
    if (!msg) return std::unexpected(std::move(msg.error()));
    status = natsConnection_PublishMsg(link->nc, msg->get());
  }
  if (status != NATS_OK) return std::unexpected(detail::library_error(status, &redactor));
  return {};
}

std::expected<void, Error> Client::respond(const Message& request, const Headers& headers,
                                           std::string_view payload) {
  if (request.reply.empty()) {
    return std::unexpected(Error{NATS_INVALID_ARG, "the request has no reply subject"});
  }
  return publish(request.reply, headers, payload);
}

void Client::send_buffered() {
  if (!connection_) return;
  // Non-zero while a write is on its way; each call while it is counts one more round.
  if (connection_->buffered_writes.fetch_add(1) != 0) return;
  runtime::BlockingPool::global().submit([connection = connection_] {
    int seen = connection->buffered_writes.load();
    do {
      // The library offers no write of its buffer alone: its flush writes the buffer at once
      // and then waits for the server's answer to a ping, on this pool thread.
      const std::shared_ptr<detail::Link> link = connection->link();
      (void)natsConnection_FlushTimeout(link->nc, kBufferedWriteWaitMs);
    } while (!connection->buffered_writes.compare_exchange_strong(seen, 0));
  });
}

std::uint64_t Client::max_payload() const {
  if (!connection_) return 0;
  const std::int64_t value = natsConnection_GetMaxPayload(connection_->link()->nc);
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

bool Client::is_connected() const {
  return connection_ &&
         natsConnection_Status(connection_->link()->nc) == NATS_CONN_STATUS_CONNECTED;
}

namespace {

// The library's blocking stream publication of `payload` (any contiguous byte container, owned
// here until the call is over), run on the blocking pool.
template <typename Payload>
boost::asio::awaitable<std::expected<void, Error>> publish_to_stream(
    std::shared_ptr<detail::Connection> connection, std::string subject, Headers headers,
    Payload payload) {
  auto work = [connection, subject = std::move(subject), headers = std::move(headers),
               payload = std::move(payload)]() -> std::expected<void, Error> {
    const detail::Redactor& redactor = connection->sink().redactor();
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto msg = make_message(subject, headers, bytes, redactor);
    if (!msg) return std::unexpected(std::move(msg.error()));
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kJetStreamWaitMs;
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const std::shared_ptr<detail::Link> link = connection->link();
    const natsStatus status = js_PublishMsg(&ack, link->js, msg->get(), &options, &code);
    if (status == NATS_OK && ack != nullptr) {
      jsPubAck_Destroy(ack);
      return {};
    }
    if (ack != nullptr) jsPubAck_Destroy(ack);
    // The library's detail is thread-local: it is read here, on the thread that failed.
    Error error = detail::library_error(status == NATS_OK ? NATS_ERR : status, &redactor);
    if (code != 0) error.text += " (error code " + std::to_string(static_cast<int>(code)) + ")";
    return std::unexpected(std::move(error));
  };
  auto handle = runtime::BlockingPool::global().spawn(std::move(work));
  auto joined = co_await handle.wait();
  if (!joined) {
    Error error{NATS_ERR, joined.error().display()};
    co_return std::unexpected(std::move(error));
  }
  std::expected<void, Error> outcome = std::move(*joined);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> Client::jetstream_publish(std::string subject,
                                                                             Headers headers,
                                                                             std::string payload) {
  if (!connection_) co_return std::unexpected(no_connection());
  std::expected<void, Error> outcome = co_await publish_to_stream(
      connection_, std::move(subject), std::move(headers), std::move(payload));
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, Error>> Client::jetstream_publish(
    std::string subject, Headers headers, std::vector<std::uint8_t> payload) {
  if (!connection_) co_return std::unexpected(no_connection());
  std::expected<void, Error> outcome = co_await publish_to_stream(
      connection_, std::move(subject), std::move(headers), std::move(payload));
  co_return outcome;
}

std::chrono::seconds Client::request_timeout() const {
  return connection_ ? connection_->request_timeout() : std::chrono::seconds(0);
}

}  // namespace tarnwick::nats_client
