#include "nats_client/connect.h"

#include <optional>
#include <utility>

#include "nats_client/connection.h"
#include "nats_client/credentials.h"
#include "runtime/blocking_pool.h"

namespace tarnwick::nats_client {

// Client names this struct as its friend, which lets the code below reach the private constructor.
struct ClientAccess {
  static Client make(std::shared_ptr<detail::Connection> connection) {
    return Client(std::move(connection));
  }
};

namespace {

// The event sink of a new connection and the first receiver of its events.
std::pair<std::shared_ptr<detail::EventSink>, NatsEventReceiver> make_sink(
    const config::NatsConfig& nats) {
  detail::Redactor redactor;
  if (const auto& password = nats.url.password()) {
    redactor.add(*password);
    // Both spellings are scrubbed, since the login is set with the decoded one: for "p%40s" in the
    // URL, "p@s" is added too.
    redactor.add(detail::percent_decode(*password));
  }
  if (const auto* login = std::get_if<config::UserPassword>(&nats.authentication)) {
    redactor.add(login->password);
  }
  auto [watch, events] = runtime::make_watch(ConnectionEvent::disconnected());
  // The field `nats_server` shows the URL as configured, but never its password.
  auto sink = std::make_shared<detail::EventSink>(nats.url.redacted_text(), std::move(watch),
                                                  std::move(redactor));
  return {std::move(sink), std::move(events)};
}

std::expected<std::shared_ptr<detail::Connection>, Error> open_connection(
    config::NatsConfig nats, std::optional<detail::Credentials> credentials,
    std::shared_ptr<detail::EventSink> sink) {
  // Must be owned by a shared_ptr: open() takes weak_from_this(), through which a later reopening
  // finds the connection.
  auto connection = std::make_shared<detail::Connection>(std::move(nats), std::move(credentials),
                                                         std::move(sink));
  // A server that can't be reached yet still counts as opened.
  if (auto opened = connection->open(); !opened) return std::unexpected(std::move(opened.error()));
  return connection;
}

}  // namespace

boost::asio::awaitable<std::expected<NatsClient, Error>> connect(config::NatsConfig nats) {
  std::optional<detail::Credentials> credentials;
  if (const auto* file = std::get_if<config::CredentialsFile>(&nats.authentication)) {
    auto load = runtime::BlockingPool::global().spawn(
        [path = file->path] { return detail::load_credentials(path); });
    auto loaded = co_await load.wait();
    if (!loaded) {
      Error error{NATS_ERR, loaded.error().display()};
      co_return std::unexpected(std::move(error));
    }
    if (!*loaded) {
      Error error = std::move(loaded->error());
      co_return std::unexpected(std::move(error));
    }
    credentials = std::move(**loaded);
  }

  auto [sink, events] = make_sink(nats);
  auto open = runtime::BlockingPool::global().spawn(
      [nats = std::move(nats), credentials = std::move(credentials), sink]() mutable {
        return open_connection(std::move(nats), std::move(credentials), std::move(sink));
      });
  auto opened = co_await open.wait();
  if (!opened) {
    Error error{NATS_ERR, opened.error().display()};
    co_return std::unexpected(std::move(error));
  }
  if (!*opened) {
    Error error = std::move(opened->error());
    co_return std::unexpected(std::move(error));
  }
  Client client = ClientAccess::make(std::move(**opened));
  NatsClient made{std::move(client), std::move(events)};
  co_return made;
}

}  // namespace tarnwick::nats_client
