/*
 * Drives a running server over loopback sockets and checks when it closes connections, how soon
 * closed clients stop counting and which status each request form gets. Most clients are plain
 * blocking sockets, so a test decides every byte sent and the moment of closing. For the deadline
 * test, watch() plays one scripted client and returns a Watched record; the cases run in parallel
 * threads and are judged afterwards in table order. HTTP/2 clients are assembled from frame(), and
 * h2_opening() has to come before any other frame on its connection.
 */
#include "monitoring_endpoint/connection.h"

#include "monitoring_endpoint/h2_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monitoring_endpoint/http_client.h"
#include "monitoring_endpoint/index.h"
#include "monitoring_endpoint/running_server.h"
#include "support/eventually.h"

namespace tarnwick::monitoring_endpoint {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::RunningServer;

// A client socket from one of the loopback addresses, so that tests can be several peers.
tcp::socket connect_from(boost::asio::io_context& io, std::string_view source,
                         const tcp::endpoint& server) {
  // Port 0 lets the kernel pick a free port while the source address stays fixed. Binding comes
  // before connecting, since the address the server sees is settled by then.
  tcp::socket socket(io, tcp::endpoint(boost::asio::ip::make_address(source), 0));
  socket.connect(server);
  return socket;
}

using tarnwick::testing::eventually;

// One GET / on a fresh connection, with no more than `bound` for the answer.
unsigned get_within(const tcp::endpoint& server, std::chrono::seconds bound) {
  boost::asio::io_context io;
  tcp::socket socket = connect_from(io, "127.0.0.3", server);
  // A server that stays silent makes recv fail once this time is over, so the loop below ends
  // instead of blocking the test.
  timeval limit{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::asio::write(socket, boost::asio::buffer(std::string_view(
                                 "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
  std::string answer;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto read = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
    // Zero is the server's end of stream, which the Connection: close header asks for; a negative
    // value is a timeout or an error. Both end the reading, and whatever arrived so far is judged.
    if (read <= 0) break;
    answer.append(buffer.data(), static_cast<std::size_t>(read));
  }
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  // The status code follows the nine characters of the prefix: "HTTP/1.1 200 OK" gives "200" and
  // so 200. The 0 returned above therefore cannot be mistaken for a real status.
  return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

// Fills the server up to kConnectionLimit from two source addresses, closes every client and then
// asks from a third address, so the share of connections allowed per address has no part in the
// final answer.
TEST(Connection, ClientsThatCloseGiveTheirPlacesBackAtOnce) {
  RunningServer server;
  boost::asio::io_context io;
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < kConnectionLimit; ++i) {
    clients.push_back(
        connect_from(io, i < kConnectionsPerAddress ? "127.0.0.1" : "127.0.0.2", server.address()));
  }
  // A connect succeeds as soon as the kernel has queued the connection, so the client sockets
  // alone do not show that the server has taken them. The test has to wait for the server's own
  // count before it closes anything.
  ASSERT_TRUE(eventually([&] { return server.open_connections() == kConnectionLimit; }, 10s))
      << server.open_connections() << " connections served";
  std::this_thread::sleep_for(300ms);
  // Destroying the sockets closes them, and that is the only signal the server gets.
  clients.clear();

  EXPECT_EQ(get_within(server.address(), 2s), 200U);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }, 2s))
      << server.open_connections() << " connections still open";
}

TEST(Connection, ConnectAndCloseProbesLeaveNothingOpen) {
  // The server's own limits are far away: only the end of stream can end these connections.
  RunningServer server;
  // With no delay the close may reach the server before it has even accepted the connection; after
  // 10 ms it more likely finds the connection waiting for its first bytes.
  for (const auto delay : {0ms, 10ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms before closing");
    boost::asio::io_context io;
    for (int i = 0; i < 20; ++i) {
      tcp::socket probe(io);
      probe.connect(server.address());
      std::this_thread::sleep_for(delay);
    }
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }, 1s))
        << server.open_connections() << " connections still open";

    // A probe that only stops sending learns at once that the server closed too.
    int stuck = 0;
    for (int i = 0; i < 20; ++i) {
      tcp::socket probe(io);
      probe.connect(server.address());
      std::this_thread::sleep_for(delay);
      // Only the sending side ends here. The receiving side stays open, so the probe can watch for
      // the server's own close.
      probe.shutdown(tcp::socket::shutdown_send);
      timeval limit{1, 0};
      ::setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char byte = 0;
      // Only 0, an orderly end of stream, counts as closed. A timeout after one second or a reset
      // gives -1 and an unexpected byte gives 1, and both are counted as stuck.
      if (::recv(probe.native_handle(), &byte, 1, 0) != 0) ++stuck;
    }
    EXPECT_EQ(stuck, 0) << "of 20 half-closed probes";
  }
}

// HTTP/2 frames written by hand, so that the client does exactly what the case says.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  // A frame starts with nine bytes, big-endian: 24 bits of payload length, the type, the flags and
  // 32 bits of stream number. For ping() that is 00 00 08, 06, 00, 00 00 00 00, then the eight
  // payload bytes, 17 in all.
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (const int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xFF);
  out += payload;
  return out;
}

constexpr std::uint8_t kHeaders = 1;
constexpr std::uint8_t kSettings = 4;
constexpr std::uint8_t kPing = 6;
// A flag's meaning depends on the frame type: bit 1 is an acknowledgement on SETTINGS and PING but
// the end of the stream on HEADERS, which is why two names share one value.
constexpr std::uint8_t kAck = 1;
constexpr std::uint8_t kEndStream = 1;
constexpr std::uint8_t kEndHeaders = 4;

// GET / from the static table (:method GET, :path /, :scheme http) with ":authority: t".
const std::string kGetRoot("\x82\x84\x86\x01\x01t", 6);

// The client's SETTINGS frame must directly follow the preface, even when it is empty. The
// acknowledgement of the server's SETTINGS is sent ahead without reading them, so the scripted
// steps need no reply logic.
std::string h2_opening() {
  return std::string(kH2Preface) + frame(kSettings, 0, 0) + frame(kSettings, kAck, 0);
}

// The payload of a PING must be exactly eight bytes; another length is a connection error, and the
// server would then close for that reason instead of at its deadline.
std::string ping() { return frame(kPing, 0, 0, "pingpong"); }

// When closed is false the bound passed first, and after keeps its zero. Otherwise after is the
// time from just after connecting until the close was noticed.
struct Watched {
  bool closed = false;
  steady_clock::duration after{};
  std::string received;
};

// Sends `opening`, then `step(n)` every `interval`, reading everything the server sends, until
// the server closes the connection or `bound` passes.
Watched watch(const tcp::endpoint& server, const std::string& opening,
              const std::function<std::string(int)>& step, steady_clock::duration interval,
              steady_clock::duration bound) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server);
  const int fd = socket.native_handle();
  Watched out;
  const auto start = steady_clock::now();
  const auto send = [&](const std::string& bytes) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the whole test program. An empty step counts as sent.
    return bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
  };
  if (!send(opening)) return {true, steady_clock::now() - start, {}};
  auto next_step = start + interval;
  int steps = 0;
  for (;;) {
    const auto now = steady_clock::now();
    if (now - start >= bound) return out;
    if (step && now >= next_step) {
      if (!send(step(steps++))) break;
      // Advancing from the planned time rather than from now keeps the steps on a fixed grid, so a
      // late step does not push back the ones after it.
      next_step += interval;
      continue;
    }
    const auto wake = step ? std::min(next_step, start + bound) : start + bound;
    pollfd ready{fd, POLLIN, 0};
    // Rounding up matters for the last fraction of a millisecond: 0.4 ms cut down to 0 would make
    // poll return at once and the loop spin until the time is reached.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    // A timeout or an interrupted wait is no verdict; the top of the loop decides from the clock
    // whether a step or the bound is due.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) continue;
    std::array<char, 16384> buffer{};
    const auto read = ::recv(fd, buffer.data(), buffer.size(), 0);
    // An end of stream and a reset both count as the server closing.
    if (read <= 0) break;
    out.received.append(buffer.data(), static_cast<std::size_t>(read));
  }
  out.closed = true;
  out.after = steady_clock::now() - start;
  return out;
}

TEST(Connection, SlowAndIdleClientsAreClosedAtTheirDeadline) {
  // All three limits are equal, so whichever one applies to a case, the close is expected after
  // about one second.
  const ConnectionLimits limits{.request = 1s, .h2_idle = 1s, .write = 1s};
  RunningServer server(limits);
  const auto nothing = std::function<std::string(int)>();
  const auto pings = [](int) { return ping(); };
  struct Case {
    std::string name;
    std::string opening;
    std::function<std::string(int)> step;
    bool stays_open;
    std::string_view answer = {};  // what the server's first bytes are, when it answers
  };
  const Case cases[] = {
      {"silent after connecting", "", nothing, false},
      {"header bytes trickled", "GET / HTTP/1.1\r\nHost: t\r\n",
       [](int) { return std::string("X-Slow: 1\r\n"); }, false},
      {"idle keep-alive", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", nothing, false, "HTTP/1.1 200"},
      {"HTTP/2 preface trickled", std::string(kH2Preface.substr(0, 4)),
       [](int n) { return std::string(kH2Preface.substr(4 + n % 20, n < 20 ? 1 : 0)); }, false},
      {"HTTP/2 that only pings", h2_opening(), pings, false},
      {"HTTP/2 answered, then pings",
       h2_opening() + frame(kHeaders, kEndHeaders | kEndStream, 1, kGetRoot), pings, false},
      {"HTTP/2 request never finished, pings",
       h2_opening() + frame(kHeaders, kEndHeaders, 1, kGetRoot), pings, false},
      {"h2c upgrade, then pings",
       "GET / HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: \r\n\r\n" +
           h2_opening(),
       pings, false, "HTTP/1.1 101"},
      // Clients that keep asking keep their connection.
      {"keep-alive with a request every 250 ms", "",
       [](int) { return std::string("GET / HTTP/1.1\r\nHost: t\r\n\r\n"); }, true, "HTTP/1.1 200"},
      {"HTTP/2 with a request every 250 ms", h2_opening(),
       [](int n) {
         // Client streams need odd, rising numbers: n = 0, 1, 2 gives streams 1, 3, 5. Reusing a
         // number would be a protocol error and would end the connection.
         return frame(kHeaders, kEndHeaders | kEndStream, static_cast<std::uint32_t>(2 * n + 1),
                      kGetRoot);
       },
       true},
  };
  // All at once, as one slow client does not wait for another.
  std::vector<std::future<Watched>> running;
  for (const Case& c : cases) {
    // Clients due to be closed act every 200 ms, well inside the 1 s limits, so mere activity must
    // not save them. The trickled preface needs 20 such steps, or 4 s, for its remaining bytes.
    // The others are watched for 2.5 s, more than twice the limits.
    const auto interval = c.stays_open ? steady_clock::duration(250ms) : 200ms;
    const auto bound = c.stays_open ? steady_clock::duration(2500ms) : 4s;
    // The async policy is required: a deferred call would only start inside get(), and the cases
    // would run one after another.
    running.push_back(std::async(std::launch::async, watch, server.address(), c.opening, c.step,
                                 interval, bound));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Watched seen = running[i].get();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(seen.after);
    EXPECT_TRUE(seen.received.starts_with(c.answer)) << seen.received.substr(0, 100);
    if (c.stays_open) {
      EXPECT_FALSE(seen.closed) << "closed after " << after.count() << " ms";
      continue;
    }
    EXPECT_TRUE(seen.closed) << "still open after 4 s";
    // A connection that stayed open has a zero duration, which would only add a misleading failure
    // of the lower bound.
    if (!seen.closed) continue;
    // Closed by the deadline, not by a mistake of the client's.
    EXPECT_GE(after, 800ms);
    // The window around 1 s is wide because the client starts its clock after connecting, possibly
    // later than the server does, and a busy machine can delay the close.
    EXPECT_LT(after, 3s);
  }
}

// For HTTP/1.1, a missing or repeated Host has to give 400, also on an upgrade request. Absolute
// targets are judged by their path under http and https in either letter case. The ftp case asks
// for a path that gives 200 under http, so its 404 comes from the scheme.
TEST(Connection, HostAndTargetForms) {
  RunningServer server;
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: \r\n\r\n",
       "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      // HTTP/1.0 knows no Host field.
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"GET http://127.0.0.1:23562/v1/metrics HTTP/1.1\r\nHost: 127.0.0.1:23562\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"GET HTTP://t/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"GET http://t HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"GET https://t?a=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"GET http://t/docs/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"GET http://t/nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"POST http://t/v1/metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 405"},
      {"GET ftp://t/v1/metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = testing::raw_exchange(server.address(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 200);
  }
  // Absolute and origin form give the same page.
  const std::string absolute = testing::raw_exchange(
      server.address(), "GET http://t/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // The answer holds the status line and headers too, hence a search instead of a comparison. The
  // page must arrive in one piece: a body split into chunks would not match.
  EXPECT_NE(absolute.find(index()), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::monitoring_endpoint
