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
#include "nats_client/pending_acks.h"
#include "runtime/blocking_pool.h"

namespace tarnwick::nats_client {

namespace {

// How long a stream publication may wait for its acknowledgement.
constexpr std::int64_t kJetStreamWaitMs = 5000;

// A client may be without a connection: publishing and subscribing then give this error, while the
// queries give 0 or false.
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
  // Owned from here on, so a header that fails below still frees the message.
  MsgPtr msg(raw);
  for (const auto& [name, value] : headers) {
    // The library writes an empty value in a form its own reader takes for the start of the
    // next header line (or refuses the whole block): such a header would spoil the others.
    if (value.empty()) continue;
    // Add keeps earlier values of the same name, so a repeated header is sent with all its values.
    status = natsMsgHeader_Add(msg.get(), name.c_str(), value.c_str());
    if (status != NATS_OK) return std::unexpected(detail::library_error(status, &r));
  }
  return msg;
}

// The rounds of buffer writes asked for while they run, on a thread that may wait.
void write_rounds(const std::shared_ptr<detail::Connection>& connection) {
  int seen = connection->buffered_writes.load();
  do {
    detail::write_buffer(connection->link()->nc);
  } while (!connection->buffered_writes.compare_exchange_strong(seen, 0));
}

// Has the pool write what the connection holds buffered; see Client::send_buffered.
void write_buffered(const std::shared_ptr<detail::Connection>& connection) {
  // Non-zero while a write is on its way; each call while it is counts one more round.
  if (connection->buffered_writes.fetch_add(1) != 0) return;
  runtime::BlockingPool::global().submit([connection] { write_rounds(connection); });
}

// The same from a pool thread, which writes itself rather than wake another.
void write_buffered_here(const std::shared_ptr<detail::Connection>& connection) {
  if (connection->buffered_writes.fetch_add(1) != 0) return;
  write_rounds(connection);
}

// Gives `msg` to the library's asynchronous stream publish, bounded like every stream wait. On
// success the library owns it; otherwise it is still the caller's.
natsStatus hand_to_library(jsCtx* js, natsMsg* msg) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = kJetStreamWaitMs;
  natsMsg* handed = msg;
  return js_PublishMsgAsync(js, &handed, &options);
}

// The message of a publication that follows another, taken to be sent; null when its handle is
// gone or it was taken already.
natsMsg* take_unsent(StreamAck::State& state) {
  std::lock_guard lock(state.mutex);
  if (state.dropped) return nullptr;
  return state.unsent.release();
}

// A message the library did not take goes back to its handle, which frees it once it has left
// the registry, or is freed here if the handle already has. True when it went back.
bool keep_unsent(StreamAck::State& state, natsMsg* msg) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.dropped) {
      state.unsent.reset(msg);
      return true;
    }
  }
  natsMsg_Destroy(msg);
  return false;
}

enum class SentNow { Sent, Nothing, Refused };

// The send of a publication that follows another, on the library's own thread that brings the
// acknowledgement of the one before, inside the library's callback for `js`: the context is
// alive meanwhile (the connection's end waits for the registry's lock, which the callback
// holds), and the bytes go to the socket at once instead of after a wake-up of the pool. A
// refused send is left to the pool's attempt, which reports its error.
SentNow send_unsent_now(jsCtx* js, const std::shared_ptr<StreamAck::State>& state) {
  natsMsg* msg = take_unsent(*state);
  if (msg == nullptr) return SentNow::Nothing;
  if (hand_to_library(js, msg) == NATS_OK) return SentNow::Sent;
  return keep_unsent(*state, msg) ? SentNow::Refused : SentNow::Nothing;
}

// Hands a publication that follows another to the library once the one before it was
// acknowledged: on a pool thread (`on_pool`), which then writes the library's buffered tail
// itself, or on the waiting task's thread when the acknowledgement came before the two were
// linked. Its handle may be gone meanwhile, and so may the connection or the library connection
// it was registered on: it then stays unsent (and fails, if its handle is still there).
void send_unsent(const std::weak_ptr<detail::Connection>& weak_connection,
                 const std::weak_ptr<detail::Link>& weak_link,
                 const std::shared_ptr<StreamAck::State>& state, bool on_pool) {
  natsMsg* msg = take_unsent(*state);
  if (msg == nullptr) return;
  const std::shared_ptr<detail::Connection> connection = weak_connection.lock();
  const std::shared_ptr<detail::Link> link = weak_link.lock();
  Error error{NATS_CONNECTION_CLOSED, natsStatus_GetText(NATS_CONNECTION_CLOSED)};
  if (connection && link) {
    const natsStatus status = hand_to_library(link->js, msg);
    if (status == NATS_OK) {
      if (on_pool) {
        write_buffered_here(connection);
      } else {
        write_buffered(connection);
      }
      return;
    }
    // The library's detail is thread-local: it is read before anything else runs here.
    error = detail::library_error(status, &connection->sink().redactor());
  }
  (void)keep_unsent(*state, msg);
  state->complete(std::unexpected(std::move(error)));
}

}  // namespace

boost::asio::awaitable<std::expected<Subscription, Error>> Client::subscribe(std::string subject) {
  if (!connection_) co_return std::unexpected(no_connection());
  auto [sender, receiver] = runtime::bounded_queue<Message>(detail::kSubscriptionCapacity);
  auto core = std::make_shared<detail::SubscriptionCore>();
  core->subject = std::move(subject);
  core->connection = connection_;
  // Subject, connection and sender are all in place before the core is registered, since a
  // reconnect may use it from that moment.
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
  // The library wants a terminated string, which a string_view does not promise.
  const std::string subject_text(subject);
  // Holding the link in a local keeps it alive to the end of the call, even if the connection lets
  // go of it meanwhile.
  const std::shared_ptr<detail::Link> link = connection_->link();
  natsStatus status = NATS_OK;
  if (headers.empty()) {
    // An OK here means that the library accepted the message for sending, not that the server or a
    // subscriber has received it.
    status = natsConnection_Publish(link->nc, subject_text.c_str(), payload.data(),
                                    static_cast<int>(payload.size()));
  } else {
    auto msg = make_message(subject_text, headers, payload, redactor);
    if (!msg) return std::unexpected(std::move(msg.error()));
    // The library does not take the message over; MsgPtr frees it after the call.
    status = natsConnection_PublishMsg(link->nc, msg->get());
  }
  if (status != NATS_OK) return std::unexpected(detail::library_error(status, &redactor));
  return {};
}

std::expected<void, Error> Client::respond(const Message& request, const Headers& headers,
                                           std::string_view payload) {
  // Checked before the connection, so a request without a reply subject gives NATS_INVALID_ARG
  // even on a client that has none.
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
  // 0 stands for an unknown limit, not for a limit of zero bytes.
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

bool Client::is_connected() const {
  return connection_ &&
         natsConnection_Status(connection_->link()->nc) == NATS_CONN_STATUS_CONNECTED;
}

std::expected<StreamAck, Error> Client::jetstream_send(boost::asio::any_io_executor executor,
                                                       const std::string& subject,
                                                       const Headers& headers,
                                                       std::string_view payload) {
  if (!connection_) return std::unexpected(no_connection());
  const detail::Redactor& redactor = connection_->sink().redactor();
  auto made = make_message(subject, headers, payload, redactor);
  if (!made) return std::unexpected(std::move(made.error()));
  MsgPtr msg = std::move(*made);

  const natsMsg* key = msg.get();
  std::optional<StreamAck> ack;
  {
    // Not kept by the wait: a library connection that is replaced meanwhile then goes at once
    // and fails this wait, instead of being kept for it.
    const std::shared_ptr<detail::Link> link = connection_->link();
    auto registered = register_ack(std::move(executor), *link, key);
    if (!registered) return std::unexpected(std::move(registered.error()));
    // From here on its end forgets the publication, so that no answer reaches it later.
    ack.emplace(std::move(*registered));

    natsMsg* handed = msg.release();
    const natsStatus status = hand_to_library(link->js, handed);
    if (status != NATS_OK) {
      // The library's detail is thread-local: it is read before anything else runs here.
      Error error = detail::library_error(status, &redactor);
      // Not taken: ours to free, once no answer can name it.
      ack.reset();
      natsMsg_Destroy(handed);
      return std::unexpected(std::move(error));
    }
  }
  // What the library keeps buffered of the send is written at once by the pool instead of after
  // the library's flusher pause of about a millisecond.
  write_buffered(connection_);
  return std::move(*ack);
}

std::expected<StreamAck, Error> Client::register_ack(boost::asio::any_io_executor executor,
                                                     const detail::Link& link, const natsMsg* key) {
  auto state = std::make_shared<StreamAck::State>();
  detail::PendingAcks::Completion complete = [state](std::expected<void, Error> outcome) {
    state->complete(std::move(outcome));
  };
  std::shared_ptr<detail::PendingAcks> acks = link.state->acks;
  if (!acks->add(key, std::move(complete), state.get())) {
    return std::unexpected(
        Error{NATS_CONNECTION_CLOSED, natsStatus_GetText(NATS_CONNECTION_CLOSED)});
  }
  StreamAck ack(std::move(executor), std::move(acks), key, std::move(state),
                std::chrono::milliseconds(kJetStreamWaitMs));
  return ack;
}

std::expected<StreamAck, Error> Client::jetstream_send_after(StreamAck& before,
                                                             boost::asio::any_io_executor executor,
                                                             const std::string& subject,
                                                             const Headers& headers,
                                                             std::string_view payload) {
  if (!connection_) return std::unexpected(no_connection());
  auto made = make_message(subject, headers, payload, connection_->sink().redactor());
  if (!made) return std::unexpected(std::move(made.error()));
  MsgPtr msg = std::move(*made);

  const natsMsg* key = msg.get();
  const std::shared_ptr<detail::Link> link = connection_->link();
  auto registered = register_ack(std::move(executor), *link, key);
  if (!registered) return std::unexpected(std::move(registered.error()));
  StreamAck ack = std::move(*registered);
  const std::shared_ptr<StreamAck::State> next = ack.state();
  {
    std::lock_guard lock(next->mutex);
    next->unsent.reset(msg.release());
  }

  enum class Before { Waiting, Succeeded, Failed };
  Before seen = Before::Waiting;
  {
    std::lock_guard lock(before.state()->mutex);
    StreamAck::State& earlier = *before.state();
    if (earlier.outcome) {
      seen = *earlier.outcome ? Before::Succeeded : Before::Failed;
    } else if (earlier.taken || earlier.dropped) {
      seen = Before::Failed;
    } else {
      // Only a weak hold on what it sends through: a connection that is replaced meanwhile goes
      // at once (failing the wait before this one), and nothing of the library's is released
      // on the library's own thread.
      earlier.then = [connection = std::weak_ptr<detail::Connection>(connection_),
                      weak_link = std::weak_ptr<detail::Link>(link), next, js = link->js] {
        if (detail::acknowledging_context() == js) {
          const SentNow now = send_unsent_now(js, next);
          if (now == SentNow::Nothing) return;
          if (now == SentNow::Sent) {
            // Only the library's buffered tail is left, written by this thread once the
            // registry's lock is free again: a wake-up of the pool would stand between this
            // send and the server's taking it.
            detail::write_tail_after_answer();
            return;
          }
        }
        runtime::BlockingPool::global().submit(
            [connection, weak_link, next] { send_unsent(connection, weak_link, next, true); });
      };
    }
  }
  // Acknowledged before it could be armed: sent now, as if by the acknowledgement.
  if (seen == Before::Succeeded) send_unsent(connection_, link, next, false);
  return ack;
}

namespace {

// The wait for one acknowledgement, for a caller that has nothing else to wait for.
boost::asio::awaitable<std::expected<void, Error>> wait_for(StreamAck ack) {
  runtime::DoorbellPtr bell = runtime::make_doorbell();
  ack.attach(bell);
  for (;;) {
    if (auto outcome = ack.take()) {
      std::expected<void, Error> result = std::move(*outcome);
      co_return result;
    }
    co_await bell->wait();
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> Client::jetstream_publish(std::string subject,
                                                                             Headers headers,
                                                                             std::string payload) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::expected<StreamAck, Error> sent = jetstream_send(executor, subject, headers, payload);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::expected<void, Error> outcome = co_await wait_for(std::move(*sent));
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, Error>> Client::jetstream_publish(
    std::string subject, Headers headers, std::vector<std::uint8_t> payload) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::expected<StreamAck, Error> sent = jetstream_send(executor, subject, headers, bytes);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::expected<void, Error> outcome = co_await wait_for(std::move(*sent));
  co_return outcome;
}

std::chrono::seconds Client::request_timeout() const {
  return connection_ ? connection_->request_timeout() : std::chrono::seconds(0);
}

}  // namespace tarnwick::nats_client
