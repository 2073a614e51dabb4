#pragma once

// The monitoring endpoint's HTTP server: HTTP/1.1 and HTTP/2 in the clear (with prior knowledge
// or by an "Upgrade: h2c" request) on one listener, on the probe's runtime.
//
//   rt.spawn(monitoring_endpoint::serve(address, watcher, std::string(kApiTitle),
//                                       std::string(kApiVersion)));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "monitoring_endpoint/connection_limits.h"
#include "monitoring_endpoint/metrics.h"
#include "monitoring_endpoint/router.h"

namespace tarnwick::monitoring_endpoint {

// Connections served at once. Each one holds a file descriptor of the probe's own: without a
// bound, clients holding connections open could take the descriptors that the NATS connection,
// the modules and the log files need. Connections beyond it are closed as soon as accepted.
inline constexpr std::size_t kConnectionLimit = 128;
// Connections from one peer address at once, so that one client cannot take every place.
inline constexpr std::size_t kConnectionsPerAddress = kConnectionLimit / 2;

// The listen address of the configured endpoint: 127.0.0.1 for localhost, 0.0.0.0 for all
// interfaces, a custom address as given, with the configured port.
boost::asio::ip::tcp::endpoint listen_address(const config::Endpoint& endpoint);

// "127.0.0.1:23562", "[::1]:23562".
std::string address_text(const boost::asio::ip::tcp::endpoint& address);

// A system error's display text: its message and its number ("Address already in use (os error
// 98)"); other errors by their message.
std::string error_text(const boost::system::error_code& error);

class Server {
 public:
  // Builds the description, the pages and the routes, and opens the listener. The error is the
  // display text of what failed.
  static std::expected<Server, std::string> bind(const boost::asio::any_io_executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& address,
                                                 MetricsWatcher watcher, std::string_view title,
                                                 std::string_view version,
                                                 ConnectionLimits limits = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The address actually bound (with the port the system chose for port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Connections being served now; safe from any thread.
  std::size_t open_connections() const;

  // Accepts connections and serves each on a strand of its own, at most kConnectionLimit at
  // once and kConnectionsPerAddress from one peer address, until accepting fails; the error's
  // display text. Connections live on after that; they end with the runtime.
  boost::asio::awaitable<std::string> run();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The endpoint task: binds `address` and serves until the server fails. A failure to open the
// listener or a failed server is logged at ERROR ("Could not run web server", with the error
// and the address) and ends the task; nothing retries.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::endpoint address, MetricsWatcher watcher,
                                   std::string title, std::string version);

}  // namespace tarnwick::monitoring_endpoint
