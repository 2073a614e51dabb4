#pragma once

// The endpoint's server on a free loopback port, on a runtime of its own, for the tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "monitoring_endpoint/api.h"
#include "monitoring_endpoint/channels.h"
#include "monitoring_endpoint/server.h"

namespace tarnwick::monitoring_endpoint::testing {

inline const boost::asio::ip::tcp::endpoint kLoopbackAnyPort(
    boost::asio::ip::make_address("127.0.0.1"), 0);

// A runtime of two threads, as the probe's would be, torn down with every connection.
class Threads {
 public:
  Threads() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Threads() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

inline boost::asio::awaitable<void> keep_running(Server server) { co_await server.run(); }

inline boost::asio::awaitable<void> keep_running_shared(std::shared_ptr<Server> server) {
  co_await server->run();
}

// The server on a free loopback port with the five channels of a probe.
class RunningServer {
 public:
  explicit RunningServer(ConnectionLimits limits = {}) {
    const auto strand = boost::asio::make_strand(threads_.io());
    auto server =
        Server::bind(strand, kLoopbackAnyPort, channels_.watcher(), kApiTitle, kApiVersion, limits);
    if (!server) throw std::runtime_error(server.error());
    address_ = server->local_endpoint();
    server_ = std::make_shared<Server>(std::move(*server));
    boost::asio::co_spawn(strand, keep_running_shared(server_), boost::asio::detached);
  }
  const boost::asio::ip::tcp::endpoint& address() const { return address_; }
  Channels& channels() { return channels_; }
  std::size_t open_connections() const { return server_->open_connections(); }

 private:
  Channels channels_;
  Threads threads_;  // after the channels: torn down first but for the server
  // Also held by the serving task, which goes with the runtime: the last owner is the task, so
  // that the listener never outlives its runtime.
  std::shared_ptr<Server> server_;
  boost::asio::ip::tcp::endpoint address_;
};

}  // namespace tarnwick::monitoring_endpoint::testing
