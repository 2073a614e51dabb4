#include "nats_client/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>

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

// Has the pool write what the connection holds buffered; see Client::send_buffered.
void write_buffered(const std::shared_ptr<detail::Connection>& connection) {
  // Non-zero while a write is on its way; each call while it is counts one more round.
  if (connection->buffered_writes.fetch_add(1) != 0) return;
  runtime::BlockingPool::global().submit([connection] {
    int seen = connection->buffered_writes.load();
    do {
      // The library offers no write of its buffer alone: its flush writes the buffer at once
      // and then waits for the server's answer to a ping, on this pool thread.
      const std::shared_ptr<detail::Link> link = connection->link();
      (void)natsConnection_FlushTimeout(link->nc, kBufferedWriteWaitMs);
    } while (!connection->buffered_writes.compare_exchange_strong(seen, 0));
  });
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
  if (connection_) write_buffered(connection_);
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

// What a stream publication's wait shares with the completion that the library's callback
// thread posts to the waiting coroutine's executor. `timer` is the coroutine's own, present
// only while it waits: whatever comes later finds it gone and is dropped.
struct AckWait {
  std::mutex mutex;
  std::optional<std::expected<void, Error>> outcome;
  boost::asio::steady_timer* timer = nullptr;
};

// Ends the wait for one message on every way out of the coroutine, its destruction while
// suspended included, so that no completion reaches a frame that is gone.
class AckGuard {
 public:
  AckGuard(std::shared_ptr<detail::PendingAcks> acks, const natsMsg* msg,
           std::shared_ptr<AckWait> wait)
      : acks_(std::move(acks)), msg_(msg), wait_(std::move(wait)) {}
  AckGuard(const AckGuard&) = delete;
  AckGuard& operator=(const AckGuard&) = delete;
  ~AckGuard() {
    acks_->forget(msg_);
    std::lock_guard lock(wait_->mutex);
    wait_->timer = nullptr;
  }

 private:
  std::shared_ptr<detail::PendingAcks> acks_;
  const natsMsg* msg_;
  std::shared_ptr<AckWait> wait_;
};

// The library's asynchronous stream publication of `payload`, awaited without a thread of
// ours: the send is handed to the connection here (it waits for no answer, like a plain
// publication), what the library keeps buffered of it is written at once by the pool instead of
// after the library's flusher pause of about a millisecond, and the acknowledgement
// comes back through the link's registry. The wait is bounded here as well as by the library,
// so that an answer the library never gives ends it too.
boost::asio::awaitable<std::expected<void, Error>> publish_to_stream(
    std::shared_ptr<detail::Connection> connection, std::string subject, Headers headers,
    std::string_view payload) {
  const detail::Redactor& redactor = connection->sink().redactor();
  auto made = make_message(subject, headers, payload, redactor);
  if (!made) co_return std::unexpected(std::move(made.error()));
  MsgPtr msg = std::move(*made);

  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::milliseconds(kJetStreamWaitMs));
  auto wait = std::make_shared<AckWait>();
  wait->timer = &timer;
  detail::PendingAcks::Completion complete = [executor, wait](std::expected<void, Error> outcome) {
    boost::asio::post(executor, [wait, outcome = std::move(outcome)]() mutable {
      std::lock_guard lock(wait->mutex);
      if (wait->timer == nullptr || wait->outcome) return;
      wait->outcome = std::move(outcome);
      wait->timer->cancel();
    });
  };
  const natsMsg* key = msg.get();
  std::shared_ptr<detail::PendingAcks> acks;
  std::optional<AckGuard> guard;
  {
    // Not held while waiting: a library connection that is replaced meanwhile then goes at once
    // and fails this wait, instead of being kept for it.
    const std::shared_ptr<detail::Link> link = connection->link();
    acks = link->state->acks;
    if (!acks->add(key, std::move(complete))) {
      Error closed{NATS_CONNECTION_CLOSED, natsStatus_GetText(NATS_CONNECTION_CLOSED)};
      co_return std::unexpected(std::move(closed));
    }
    guard.emplace(acks, key, wait);

    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kJetStreamWaitMs;
    natsMsg* handed = msg.release();
    const natsStatus status = js_PublishMsgAsync(link->js, &handed, &options);
    if (status != NATS_OK) {
      // The library's detail is thread-local: it is read before anything else runs here.
      Error error = detail::library_error(status, &redactor);
      // Not taken (the pointer is still set): ours to free, once no answer can name it.
      acks->forget(key);
      natsMsg_Destroy(handed);
      co_return std::unexpected(std::move(error));
    }
  }
  write_buffered(connection);

  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::optional<std::expected<void, Error>> outcome;
  {
    std::lock_guard lock(wait->mutex);
    outcome = std::move(wait->outcome);
    wait->timer = nullptr;
  }
  if (!outcome) {
    Error timed_out{NATS_TIMEOUT, natsStatus_GetText(NATS_TIMEOUT)};
    co_return std::unexpected(std::move(timed_out));
  }
  std::expected<void, Error> result = std::move(*outcome);
  co_return result;
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> Client::jetstream_publish(std::string subject,
                                                                             Headers headers,
                                                                             std::string payload) {
  if (!connection_) co_return std::unexpected(no_connection());
  std::expected<void, Error> outcome =
      co_await publish_to_stream(connection_, std::move(subject), std::move(headers), payload);
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, Error>> Client::jetstream_publish(
    std::string subject, Headers headers, std::vector<std::uint8_t> payload) {
  if (!connection_) co_return std::unexpected(no_connection());
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::expected<void, Error> outcome =
      co_await publish_to_stream(connection_, std::move(subject), std::move(headers), bytes);
  co_return outcome;
}

std::chrono::seconds Client::request_timeout() const {
  return connection_ ? connection_->request_timeout() : std::chrono::seconds(0);
}

}  // namespace tarnwick::nats_client
