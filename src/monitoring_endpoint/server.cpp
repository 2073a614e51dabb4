#include "monitoring_endpoint/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_category.hpp>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "monitoring_endpoint/api.h"
#include "monitoring_endpoint/connection.h"
#include "qmk_logger/log.h"

namespace tarnwick::monitoring_endpoint {

using boost::asio::ip::tcp;

namespace {

// Who holds the connection places. Connections run on strands of their own, on any thread.
class Occupancy {
 public:
  // Takes a place for a connection from `peer`; false when none is left for it.
  bool take(const boost::asio::ip::address& peer) {
    const std::lock_guard lock(mutex_);
    if (total_ >= kConnectionLimit) return false;
    std::size_t& mine = by_peer_[peer];
    if (mine >= kConnectionsPerAddress) return false;
    ++mine;
    ++total_;
    return true;
  }

  void give_back(const boost::asio::ip::address& peer) {
    const std::lock_guard lock(mutex_);
    --total_;
    const auto found = by_peer_.find(peer);
    if (--found->second == 0) by_peer_.erase(found);
  }

  std::size_t total() const {
    const std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> by_peer_;
};

// A connection's place, given back when its coroutine frame goes, however it ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Occupancy> occupancy, boost::asio::ip::address peer)
      : occupancy_(std::move(occupancy)), peer_(std::move(peer)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (occupancy_) occupancy_->give_back(peer_);
  }

 private:
  std::shared_ptr<Occupancy> occupancy_;
  boost::asio::ip::address peer_;
};

boost::asio::awaitable<void> serve_counted(tcp::socket socket, std::shared_ptr<const Router> router,
                                           ConnectionLimits limits,
                                           [[maybe_unused]] ConnectionSlot slot) {
  co_await serve_connection(std::move(socket), std::move(router), limits);
}

// The executor beneath the task's strand: connection strands made on the task's strand itself
// would all run one after the other on it.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace

struct Server::State {
  State(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
        boost::asio::any_io_executor base, ConnectionLimits limits)
      : acceptor(std::move(acceptor)),
        router(std::move(router)),
        base(std::move(base)),
        limits(limits) {}

  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  boost::asio::any_io_executor base;  // connections get strands of their own on it
  ConnectionLimits limits;
  // Shared with the connections, as they may outlive the server.
  std::shared_ptr<Occupancy> occupancy = std::make_shared<Occupancy>();
};

tcp::endpoint listen_address(const config::Endpoint& endpoint) {
  return {endpoint.interface.bind_address(), endpoint.port};
}

std::string address_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, std::string> Server::bind(const boost::asio::any_io_executor& executor,
                                                const tcp::endpoint& address,
                                                MetricsWatcher watcher, std::string_view title,
                                                std::string_view version, ConnectionLimits limits) {
  auto description = openapi_service(title, version);
  if (!description) return std::unexpected(description.error());
  std::shared_ptr<const Router> router;
  try {
    router = std::make_shared<const Router>(std::move(watcher), *description);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  if (acceptor.open(address.protocol(), error); error) return std::unexpected(error_text(error));
  // Like most servers: a restarted probe can bind again while old connections linger.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error) {
    return std::unexpected(error_text(error));
  }
  if (address.address().is_v6()) {
    // An IPv6 address means that address only, not the IPv4 side of a dual-stack socket.
    if (acceptor.set_option(boost::asio::ip::v6_only(true), error); error) {
      return std::unexpected(error_text(error));
    }
  }
  if (acceptor.bind(address, error); error) return std::unexpected(error_text(error));
  if (acceptor.listen(tcp::socket::max_listen_connections, error); error) {
    return std::unexpected(error_text(error));
  }
  return Server(std::make_unique<State>(std::move(acceptor), std::move(router),
                                        base_executor(executor), limits));
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ignored;
  return state_->acceptor.local_endpoint(ignored);
}

std::size_t Server::open_connections() const { return state_->occupancy->total(); }

boost::asio::awaitable<std::string> Server::run() {
  for (;;) {
    tcp::socket socket(boost::asio::make_strand(state_->base));
    auto [error] = co_await state_->acceptor.async_accept(
        socket, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      // Running out of descriptors is passing trouble, not the end of the server.
      if (error == boost::system::errc::too_many_files_open ||
          error == boost::system::errc::too_many_files_open_in_system ||
          error == boost::asio::error::connection_aborted ||
          error == boost::system::errc::no_buffer_space ||
          error == boost::system::errc::not_enough_memory) {
        boost::asio::steady_timer pause(state_->acceptor.get_executor(),
                                        std::chrono::milliseconds(100));
        co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        continue;
      }
      co_return error_text(error);
    }
    boost::system::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    if (ignored || !state_->occupancy->take(peer.address())) {
      // Closed at once rather than left in the backlog: the client learns at once, and the
      // backlog keeps moving for when a place comes free.
      socket.close(ignored);
      continue;
    }
    ConnectionSlot slot(state_->occupancy, peer.address());
    // Small answers go out at once instead of waiting for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    boost::asio::co_spawn(
        executor, serve_counted(std::move(socket), state_->router, state_->limits, std::move(slot)),
        boost::asio::detached);
  }
}

boost::asio::awaitable<void> serve(tcp::endpoint address, MetricsWatcher watcher, std::string title,
                                   std::string version) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto server = Server::bind(executor, address, std::move(watcher), title, version);
  if (!server) {
    QMK_ERROR(kTarget, "Could not run web server", qmk_logger::field("error", server.error()),
              qmk_logger::field("address", address_text(address)));
    co_return;
  }
  QMK_INFO(kTarget, "Web server listening",
           qmk_logger::field("address", address_text(server->local_endpoint())));
  const std::string failure = co_await server->run();
  QMK_ERROR(kTarget, "Could not run web server", qmk_logger::field("error", failure),
            qmk_logger::field("address", address_text(address)));
}

}  // namespace tarnwick::monitoring_endpoint
