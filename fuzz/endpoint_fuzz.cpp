// One connection of the monitoring endpoint (HTTP/1.1, the h2c upgrade, HTTP/2 with prior
// knowledge) on arbitrary bytes from a peer, through a socket pair. The peer then stops sending
// and reads whatever comes; the server must end the connection within a bound, far below its
// own time limits, since a connection that outlives its peer holds one of the endpoint's few
// places.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "monitoring_endpoint/api.h"
#include "monitoring_endpoint/channels.h"
#include "monitoring_endpoint/connection.h"
#include "monitoring_endpoint/router.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Local = boost::asio::local::stream_protocol;

// Far beyond the bound below: a connection that ends only at one of them is caught.
constexpr tarnwick::monitoring_endpoint::ConnectionLimits kLimits{
    .request = 1h, .h2_idle = 1h, .write = 1h};
constexpr auto kBound = 5s;

struct Endpoint {
  tarnwick::monitoring_endpoint::testing::Channels channels;
  std::shared_ptr<const tarnwick::monitoring_endpoint::Router> router;

  Endpoint() {
    auto description = tarnwick::monitoring_endpoint::openapi_service(
        tarnwick::monitoring_endpoint::kApiTitle, tarnwick::monitoring_endpoint::kApiVersion);
    if (!description) std::abort();
    router = std::make_shared<const tarnwick::monitoring_endpoint::Router>(channels.watcher(),
                                                                           *description);
  }
};

// Sends the bytes in pieces of `piece` (all at once for 0), letting the server read between
// them, then stops sending.
boost::asio::awaitable<void> send(Local::socket& peer, std::string_view bytes, std::size_t piece,
                                  bool& done) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (!bytes.empty()) {
    const std::size_t count = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
    auto [error, written] = co_await boost::asio::async_write(
        peer, boost::asio::buffer(bytes.data(), count), as_tuple(use_awaitable));
    if (error) break;
    bytes.remove_prefix(count);
    co_await boost::asio::post(executor, use_awaitable);
  }
  boost::system::error_code ignored;
  peer.shutdown(Local::socket::shutdown_send, ignored);
  done = true;
}

boost::asio::awaitable<void> drain(Local::socket& peer, bool& done) {
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    auto [error, read] =
        co_await peer.async_read_some(boost::asio::buffer(buffer), as_tuple(use_awaitable));
    if (error) break;
  }
  done = true;
}

boost::asio::awaitable<void> serve(
    boost::asio::ip::tcp::socket socket,
    std::shared_ptr<const tarnwick::monitoring_endpoint::Router> router, bool& done) {
  co_await tarnwick::monitoring_endpoint::serve_connection(std::move(socket), std::move(router),
                                                           kLimits);
  done = true;
}

// The pieces the input is sent in, from its own bytes, so that a seed stays a real request.
std::size_t piece_size(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261U;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619U;
  return hash % 4 == 0 ? 0 : 1 + (hash >> 2) % 300;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Endpoint endpoint;
  static boost::asio::io_context io;

  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) std::abort();
  boost::asio::ip::tcp::socket server_side(io);
  server_side.assign(boost::asio::ip::tcp::v4(), pair[0]);
  Local::socket peer(io, Local(), pair[1]);

  bool served = false;
  bool sent = false;
  bool drained = false;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  boost::asio::co_spawn(io, serve(std::move(server_side), endpoint.router, served),
                        boost::asio::detached);
  boost::asio::co_spawn(io, send(peer, bytes, piece_size(data, size), sent), boost::asio::detached);
  boost::asio::co_spawn(io, drain(peer, drained), boost::asio::detached);
  io.restart();
  io.run_for(kBound);
  if (!served || !drained) {
    std::fprintf(stderr, "connection still open %lld s after its peer stopped sending\n",
                 static_cast<long long>(std::chrono::seconds(kBound).count()));
    std::abort();
  }
  if (!sent) std::abort();
  return 0;
}
