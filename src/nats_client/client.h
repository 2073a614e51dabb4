#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nats_client/error.h"
#include "nats_client/message.h"
#include "nats_client/stream_ack.h"
#include "nats_client/subscription.h"

namespace tarnwick::nats_client {

namespace detail {
class Connection;
struct Link;
}  // namespace detail

// The handle of the one connection. Copies are cheap and share the connection; every member is
// safe to call from any thread and none waits for the server on the calling thread. The client
// library reconnects by itself for ever; where it gives up (a refused login, a failed TLS
// handshake) the connection is opened afresh after a pause, again for ever. It is closed when the
// last handle (and the last subscription) is gone; the program keeps one for its whole life.
class Client {
 public:
  // A handle without a connection: it is never connected and every operation fails.
  Client() = default;

  // Subscribes to `subject` (wildcards allowed). Works while disconnected too: the client
  // library sends the subscription once the connection is (re)established.
  boost::asio::awaitable<std::expected<Subscription, Error>> subscribe(std::string subject);

  // Hands a message to the connection for sending. Succeeds once the connection has taken it
  // (while reconnecting it is buffered); fails only when it can take no more.
  std::expected<void, Error> publish(std::string_view subject, const Headers& headers,
                                     std::string_view payload);

  // Publishes to the request's reply subject; an error when the request has none.
  std::expected<void, Error> respond(const Message& request, const Headers& headers,
                                     std::string_view payload);

  // Starts writing what the connection holds buffered now, without waiting for it: the
  // library's own flusher lets published messages gather for about a millisecond first, which a
  // reply to a request should not wait for once no more requests are pending. Calls while a
  // write runs are gathered into one more write after it; the write runs on the blocking pool.
  void send_buffered();

  // The maximum payload in bytes from the server information of the current connection (0
  // before the first connection).
  std::uint64_t max_payload() const;

  // True exactly while the connection is in its connected state. Never waits.
  bool is_connected() const;

  // Publishes to a stream (API prefix "$JS.API") and waits for the server's acknowledgement,
  // at most 5 s from the send. Fails when the send fails, when no acknowledgement comes in time
  // (or nobody listens on the subject), or when the server answers with an error.
  // The library publishes asynchronously and its acknowledgement is handed to the caller's
  // executor, which must run one handler at a time (a strand, as every task has); a connection
  // closed meanwhile fails the wait at once.
  boost::asio::awaitable<std::expected<void, Error>> jetstream_publish(std::string subject,
                                                                       Headers headers,
                                                                       std::string payload);
  // The same for bytes already in a buffer of their own, sent from it without a copy of ours.
  boost::asio::awaitable<std::expected<void, Error>> jetstream_publish(
      std::string subject, Headers headers, std::vector<std::uint8_t> payload);

  // The send of `jetstream_publish` alone, for a task that waits for the acknowledgement
  // among other things: the library has the message when this returns, and the acknowledgement
  // (or its failure, at the latest 5 s from now) makes the returned handle ready. `executor`
  // is the waiting task's. Fails at once when the library refuses the send.
  std::expected<StreamAck, Error> jetstream_send(boost::asio::any_io_executor executor,
                                                 const std::string& subject, const Headers& headers,
                                                 std::string_view payload);

  // The send of `jetstream_send`, made ready now and handed to the library only once the
  // publication of `before` (a handle of this client's) is acknowledged: the library's thread
  // that brings that acknowledgement sends it at once (or has the blocking pool do it), so that
  // it leaves without a turn of the waiting task in between. It is never sent when `before` fails,
  // times out or is given up; a handle dropped first keeps it from leaving. Once sent, its
  // acknowledgement is awaited like any other: the time limit counts from `restart_limit`, which
  // the task calls when it begins waiting for it.
  std::expected<StreamAck, Error> jetstream_send_after(StreamAck& before,
                                                       boost::asio::any_io_executor executor,
                                                       const std::string& subject,
                                                       const Headers& headers,
                                                       std::string_view payload);

  // The configured time limit of requests. The client library has no connection-wide limit
  // and this client makes no requests of its own; it is kept for those that will.
  std::chrono::seconds request_timeout() const;

 private:
  friend struct ClientAccess;
  explicit Client(std::shared_ptr<detail::Connection> connection)
      : connection_(std::move(connection)) {}

  // The wait for the answer to `key`, registered with `link`'s acknowledgements.
  static std::expected<StreamAck, Error> register_ack(boost::asio::any_io_executor executor,
                                                      const detail::Link& link, const natsMsg* key);

  std::shared_ptr<detail::Connection> connection_;
};

}  // namespace tarnwick::nats_client
