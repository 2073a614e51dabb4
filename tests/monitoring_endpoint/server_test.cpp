/*
 * Exercises the server over real loopback sockets, with HTTP/1.1 and HTTP/2 clients, and checks
 * how it binds, limits and reports. The Server tests start one on a port chosen by the kernel,
 * mostly through RunningServer, send values into its channels where needed and compare what comes
 * back over the wire. The Serve tests start the serve task itself and read its outcome from
 * captured log events. Two HTTP/2 tests drive an nghttp2 client session by hand, since they depend
 * on exactly when the client sends and reads. The last tests cover the address helpers without a
 * server.
 */
#include "monitoring_endpoint/server.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitoring_endpoint/api.h"
#include "monitoring_endpoint/channels.h"
#include "monitoring_endpoint/http_client.h"
#include "monitoring_endpoint/index.h"
#include "monitoring_endpoint/running_server.h"
#include "monitoring_endpoint/swagger_assets.h"
#include "qmk_logger/capture.h"

namespace tarnwick::monitoring_endpoint {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Answer;
using testing::H2Start;

using testing::keep_running;
using testing::kLoopbackAnyPort;
using testing::RunningServer;
using testing::Threads;

TEST(Server, Http1Routes) {
  RunningServer server;
  const Answer index_page = testing::http1(server.address(), "GET", "/");
  EXPECT_EQ(index_page.status, 200U);
  EXPECT_EQ(index_page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index_page.body, index());

  const Answer metrics = testing::http1(server.address(), "GET", "/v1/metrics");
  EXPECT_EQ(metrics.status, 200U);
  EXPECT_EQ(metrics.header("content-type"), "application/json; charset=utf-8");
  // The body must be the compact dump of a default Metrics, as nothing has been sent into the
  // channels yet.
  EXPECT_EQ(metrics.body, Metrics{}.to_json().dump());
  EXPECT_EQ(metrics.body.find_first_of(" \n"), std::string::npos);

  struct Case {
    std::string method;
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/metrics", 404}, {"GET", "/nowhere/at/all", 404}, {"POST", "/v1/metrics", 405},
      {"PUT", "/", 405},        {"DELETE", "/v1/metrics", 405},  {"GET", "/docs/missing.js", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(testing::http1(server.address(), c.method, c.target).status, c.status);
  }
}

TEST(Server, MetricsFollowTheLiveChannels) {
  RunningServer server;
  const std::string fresh = testing::http1(server.address(), "GET", "/v1/metrics").body;
  // Two requests without a new value give the same document.
  EXPECT_EQ(testing::http1(server.address(), "GET", "/v1/metrics").body, fresh);

  // Values go straight into the channels while the server is running. The next request must show
  // them without a restart.
  server.channels().scheduler.send({.sensor_scan_count = 7, .channel_load = 2});
  server.channels().process.send({.cpu_load = 3.3F, .memory_usage = 4096, .runtime = 12});
  server.channels().fastlane.send({.channel_load = 0,
                                   .transmitted_messages = 5,
                                   .transmitted_packages = 1,
                                   .transmitted_bytes = 321});
  const auto document =
      nlohmann::json::parse(testing::http1(server.address(), "GET", "/v1/metrics").body);
  EXPECT_EQ(document["scheduler"]["sensor.scan.count"], 7);
  EXPECT_EQ(document["scheduler"]["channel_load"], 2);
  EXPECT_EQ(document["process"].dump(),
            R"({"cpu.load":3.299999952316284,"memory.usage":4096,"runtime":12})");
  EXPECT_EQ(document["fastlane_publisher"]["transmitted_bytes"], 321);
  // The job publisher was sent nothing. Its zero beside the 321 of the fastlane publisher shows
  // that the two channels, which have the same fields, are not mixed up.
  EXPECT_EQ(document["job_publisher"]["transmitted_bytes"], 0);

  // Requests leave the values unseen for the components' other readers.
  EXPECT_TRUE(server.channels().scheduler.subscribe().current().sensor_scan_count == 7);
}

TEST(Server, DocsPageAndItsFiles) {
  RunningServer server;
  const Answer page = testing::http1(server.address(), "GET", "/docs");
  EXPECT_EQ(page.status, 200U);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("SwaggerUIBundle"), std::string::npos);
  EXPECT_NE(page.body.find("Provides all metrics of the application."), std::string::npos);
  EXPECT_NE(page.body.find("Endpoint definitions that provide metrics about the application and "
                           "system state."),
            std::string::npos);
  // The path with a trailing slash gives the same page, not a redirect or an error.
  EXPECT_EQ(testing::http1(server.address(), "GET", "/docs/").body, page.body);

  for (const EmbeddedFile& file : swagger_assets()) {
    SCOPED_TRACE(file.name);
    const Answer asset = testing::http1(server.address(), "GET", "/docs/" + std::string(file.name));
    EXPECT_EQ(asset.status, 200U);
    // The type sent on the wire is compared with the one stored beside the embedded bytes, so a
    // new asset is covered as soon as it is in swagger_assets().
    EXPECT_EQ(asset.header("content-type"), file.content_type);
    EXPECT_EQ(asset.body, file.bytes);
  }
}

TEST(Server, CrossOriginOverTheWire) {
  RunningServer server;
  const Answer preflight = testing::http1(
      server.address(), "OPTIONS", "/v1/metrics",
      {{"Origin", "https://console.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 200U);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET");
  EXPECT_EQ(preflight.header("access-control-max-age"), "86400");
  EXPECT_EQ(preflight.header("access-control-allow-credentials"), "");

  const Answer get = testing::http1(server.address(), "GET", "/v1/metrics",
                                    {{"Origin", "https://console.example"}});
  EXPECT_EQ(get.status, 200U);
  EXPECT_EQ(get.header("access-control-allow-origin"), "*");
}

TEST(Server, KeepAliveAndMalformedRequests) {
  RunningServer server;
  // The 404 sits in the middle on purpose: an error answer must not end the connection, so the
  // /docs request after it still has to succeed.
  const auto answers =
      testing::http1_keep_alive(server.address(), {"/", "/v1/metrics", "/nowhere", "/docs"});
  ASSERT_EQ(answers.size(), 4U);
  EXPECT_EQ(answers[0].status, 200U);
  EXPECT_EQ(answers[1].status, 200U);
  EXPECT_EQ(answers[2].status, 404U);
  EXPECT_EQ(answers[3].status, 200U);

  // Input that does not parse as a request is answered with 400, not dropped without a word.
  const std::string refused = testing::raw_exchange(server.address(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
  // The server is still there for the next client.
  EXPECT_EQ(testing::http1(server.address(), "GET", "/").status, 200U);
}

// One GET / on a connection that stays open; false when the server gave no answer.
bool served_on(tcp::socket& socket) {
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // With an error_code the socket calls report a closed connection as a value. Callers here expect
  // refusals, so a throw would end the test at the wrong place.
  boost::system::error_code error;
  boost::asio::write(
      socket, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")), error);
  if (error) return false;
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> response;
  // A write to a connection that the server has already closed can still succeed, because the
  // kernel merely buffers it. A refusal therefore often shows here first, as an end of stream or a
  // reset.
  boost::beast::http::read(socket, buffer, response, error);
  return !error && response.result_int() == 200;
}

tcp::socket connect_from(boost::asio::io_context& io, std::string_view source,
                         const tcp::endpoint& server) {
  tcp::socket socket(io, tcp::endpoint(boost::asio::ip::make_address(source), 0));
  socket.connect(server);
  return socket;
}

TEST(Server, ConnectionsBeyondTheLimitsAreClosed) {
  // The held connections stay idle for the whole test.
  RunningServer server(ConnectionLimits{.request = 10min, .h2_idle = 10min, .write = 10min});
  // Declared before the held sockets, because a socket must be destroyed before the io_context it
  // belongs to.
  boost::asio::io_context io;
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < kConnectionsPerAddress; ++i) {
    held.push_back(connect_from(io, "127.0.0.1", server.address()));
    // A connect can complete in the kernel's backlog before the server accepts it. An answered
    // request proves that the server has taken this connection and counted it before the next one
    // is opened.
    ASSERT_TRUE(served_on(held.back())) << "connection " << i;
  }
  {
    // One peer address cannot take every place.
    tcp::socket extra = connect_from(io, "127.0.0.1", server.address());
    EXPECT_FALSE(served_on(extra));
  }
  while (held.size() < kConnectionLimit) {
    held.push_back(connect_from(io, "127.0.0.2", server.address()));
    ASSERT_TRUE(served_on(held.back())) << "connection " << held.size();
  }
  {
    // This address holds no connection yet, so its refusal can come just from the total limit, not
    // from the limit per address.
    tcp::socket extra = connect_from(io, "127.0.0.3", server.address());
    EXPECT_FALSE(served_on(extra));
  }
  // A client that leaves makes room for the next one.
  held.pop_back();
  // The server learns of the closed connection some time after pop_back, so the place is not free
  // at once. The loop retries every 10 ms for up to 30 seconds, each time with a new connection,
  // since a refused one is of no further use.
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < until) {
    tcp::socket next = connect_from(io, "127.0.0.3", server.address());
    served = served_on(next);
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST(Server, Http2WithPriorKnowledge) {
  RunningServer server;
  server.channels().momos.send(
      {.zombie_count = 1, .instance_count = 2, .open_requests = 3, .channel_load = 4});
  // Four requests of different kinds go to one server, including an unknown path, which must give
  // 404 here as it does over HTTP/1.1.
  const auto answers =
      testing::h2(server.address(), {"/", "/v1/metrics", "/docs/swagger-ui-bundle.js", "/metrics"},
                  H2Start::PriorKnowledge);
  ASSERT_EQ(answers.size(), 4U);
  EXPECT_EQ(answers[0].status, 200U);
  EXPECT_EQ(answers[0].body, index());
  EXPECT_EQ(answers[1].status, 200U);
  EXPECT_EQ(answers[1].header("content-type"), "application/json; charset=utf-8");
  // Parsing into nlohmann::json sorts the keys, which is why channel_load comes first although it
  // was set last. The line checks the values, not the order of keys in the body.
  EXPECT_EQ(nlohmann::json::parse(answers[1].body)["momos"].dump(),
            R"({"channel_load":4,"instance_count":2,"open_requests":3,"zombie_count":1})");
  // A body far beyond the initial flow-control window comes through whole.
  EXPECT_EQ(answers[2].status, 200U);
  for (const EmbeddedFile& file : swagger_assets()) {
    if (file.name == "swagger-ui-bundle.js") {
      EXPECT_EQ(answers[2].body, file.bytes);
    }
  }
  EXPECT_EQ(answers[3].status, 404U);
}

// The process's resident memory, from the process table.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  // The first two numbers in statm are the total and the resident size, counted in pages. With
  // pages of 4096 bytes, 2560 resident pages are 10485760 bytes.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Adds up the body bytes the client session receives. nghttp2 calls it for each piece of a DATA
// frame and passes the counter through the session's user data. Header bytes are not counted.
// Returning 0 lets the session go on.
int count_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
               std::size_t length, void* user_data) {
  *static_cast<std::size_t*>(user_data) += length;
  return 0;
}

TEST(Server, Http2AnswersToAClientThatReadsNothingAreNotHeldWhole) {
  RunningServer server;
  // Measured once the server is up, so that its start-up cost is not taken for memory held by the
  // answers. Client and server share this process, so the client's own buffers count towards the
  // growth too.
  const std::uint64_t before = resident_bytes();

  // A client that opens the largest windows, asks for the largest file on a hundred streams
  // and then stops reading once the first body bytes came.
  std::size_t body_bytes = 0;
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &count_data);
  nghttp2_session* client = nullptr;
  // The address of body_bytes becomes the user data that count_data receives. The session copies
  // the callbacks, which is why they can be deleted right after.
  ASSERT_EQ(nghttp2_session_client_new(&client, callbacks, &body_bytes), 0);
  nghttp2_session_callbacks_del(callbacks);
  const std::array<nghttp2_settings_entry, 2> settings{
      {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE},
       {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}}};
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The SETTINGS value widens the window of each stream but not that of the connection, which
  // needs a WINDOW_UPDATE on stream 0. The increment is the difference to the default: 2147483647
  // - 65535 = 2147418112. Without it the connection window would stop the server after 64 KiB, and
  // the test would not show whether the server limits itself.
  nghttp2_submit_window_update(client, NGHTTP2_FLAG_NONE, 0,
                               NGHTTP2_MAX_WINDOW_SIZE - NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE);
  // nghttp2_nv wants pointers to non-const bytes. With NGHTTP2_NV_FLAG_NONE the library copies
  // names and values when the request is submitted, so the cast never leads to a write, and the
  // views need to live just until then.
  const auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
        value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::array<nghttp2_nv, 4> headers{nv(":method", "GET"), nv(":scheme", "http"),
                                          nv(":authority", "127.0.0.1"),
                                          nv(":path", "/docs/swagger-ui-bundle.js")};
  for (int i = 0; i < 100; ++i) {
    // Success returns the new stream's id, which is positive. Errors are negative.
    ASSERT_GT(
        nghttp2_submit_request(client, nullptr, headers.data(), headers.size(), nullptr, nullptr),
        0);
  }

  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server.address());
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // All in one write, so that the server reads every request at once.
  std::string requests;
  // Each call hands out the next piece of pending output, and 0 means that nothing is left. The
  // piece belongs to the session and is valid until the next call, so it is copied into the
  // string.
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto length = nghttp2_session_mem_send(client, &data);
    ASSERT_GE(length, 0);
    if (length == 0) break;
    requests.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  boost::asio::write(socket, boost::asio::buffer(requests));
  std::array<char, 16384> buffer{};
  // count_data raises body_bytes from within nghttp2_session_mem_recv. The loop ends at the first
  // body bytes, and from then on the client reads nothing. The socket stays open, so the server
  // still has the unfinished answers on its hands when memory is measured.
  while (body_bytes == 0) {
    boost::system::error_code error;
    const std::size_t read = socket.read_some(boost::asio::buffer(buffer), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_GE(nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                       read),
              0);
  }
  // The answers come to about 180 MB; what waits for the socket is a small piece of them.
  const std::uint64_t after = resident_bytes();
  // The subtraction is unsigned, so a process that shrank is counted as no growth instead of
  // wrapping to a huge number. The bound is 64 MiB, 67108864 bytes: well above ordinary noise and
  // well below the size of all the answers together.
  EXPECT_LT(after > before ? after - before : 0, 64U << 20)
      << "resident memory grew from " << before << " to " << after;
  nghttp2_session_del(client);
}

// What came back on each stream of an HTTP/2 connection.
struct StreamOutcomes {
  // Keyed by stream id. A stream without an entry never received a :status header.
  std::map<std::int32_t, unsigned> status;
  // Holds streams that have ended, whether by a complete answer or by a reset.
  std::set<std::int32_t> closed;
};

// Called by nghttp2 once for each received header field and keeps the status alone. The value
// comes as a pointer and a length, so a string of that length is built before it is parsed.
int record_status(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                  std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                  std::uint8_t, void* user_data) {
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  if (key == ":status") {
    static_cast<StreamOutcomes*>(user_data)->status[frame->hd.stream_id] = static_cast<unsigned>(
        std::stoul(std::string(reinterpret_cast<const char*>(value), value_length)));
  }
  return 0;
}

// Drops the error code, so a reset and a normal end look alike in closed. The test tells them
// apart by whether a status was recorded.
int record_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  static_cast<StreamOutcomes*>(user_data)->closed.insert(stream_id);
  return 0;
}

TEST(Server, Http2RequestHeadersBeyondTheLimitResetTheirStream) {
  RunningServer server;
  StreamOutcomes outcomes;
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &record_status);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &record_close);
  nghttp2_session* client = nullptr;
  ASSERT_EQ(nghttp2_session_client_new(&client, callbacks, &outcomes), 0);
  nghttp2_session_callbacks_del(callbacks);
  // An empty SETTINGS frame is still needed, since HTTP/2 requires the client's first frame to be
  // one.
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
  const auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
        value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  // More header bytes than the HTTP/1.1 side takes.
  const std::string filler(9000, 'a');
  const std::array<nghttp2_nv, 5> large{nv(":method", "GET"), nv(":scheme", "http"),
                                        nv(":authority", "127.0.0.1"), nv(":path", "/"),
                                        nv("x-filler", filler)};
  const std::array<nghttp2_nv, 4> plain{nv(":method", "GET"), nv(":scheme", "http"),
                                        nv(":authority", "127.0.0.1"), nv(":path", "/")};
  // Both requests are queued on one session before anything is sent, the oversized one first. The
  // plain one can succeed only if the refusal is confined to its own stream and leaves the
  // connection usable.
  const std::int32_t refused =
      nghttp2_submit_request(client, nullptr, large.data(), large.size(), nullptr, nullptr);
  const std::int32_t answered =
      nghttp2_submit_request(client, nullptr, plain.data(), plain.size(), nullptr, nullptr);
  ASSERT_GT(refused, 0);
  ASSERT_GT(answered, 0);

  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server.address());
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::array<char, 16384> buffer{};
  // Runs until both streams have ended. Pending output is flushed before each read because
  // received frames make the session queue replies, such as the acknowledgement of the server's
  // SETTINGS. If the server closed the whole connection instead, the read would fail and end the
  // test.
  while (!outcomes.closed.contains(refused) || !outcomes.closed.contains(answered)) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto length = nghttp2_session_mem_send(client, &data);
      ASSERT_GE(length, 0);
      if (length == 0) break;
      boost::asio::write(socket, boost::asio::buffer(data, static_cast<std::size_t>(length)));
    }
    boost::system::error_code error;
    const std::size_t read = socket.read_some(boost::asio::buffer(buffer), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_GE(nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                       read),
              0);
  }
  // The stream is closed but has no status, so it was ended without an answer.
  EXPECT_FALSE(outcomes.status.contains(refused));
  EXPECT_EQ(outcomes.status[answered], 200U);
  nghttp2_session_del(client);
}

TEST(Server, Http2ByUpgrade) {
  RunningServer server;
  // In an upgrade from HTTP/1.1 the request that asks for the switch is itself answered on HTTP/2
  // stream 1. The first answer therefore takes a different way through the server than the second,
  // and both are checked in full.
  const auto answers = testing::h2(server.address(), {"/v1/metrics", "/"}, H2Start::Upgrade);
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[0].status, 200U);
  EXPECT_EQ(answers[0].body, Metrics{}.to_json().dump());
  EXPECT_EQ(answers[1].status, 200U);
  EXPECT_EQ(answers[1].body, index());
}

TEST(Serve, AnAddressInUseIsLoggedAndEndsTheTask) {
  Threads threads;
  boost::asio::io_context holder_io;
  // Stays open for the whole test, so the port is still occupied when serve tries to bind it.
  tcp::acceptor holder(holder_io, kLoopbackAnyPort);
  const tcp::endpoint taken = holder.local_endpoint();

  // Set up before the task starts, so that its events are caught from the first one on.
  qmk_logger::testing::Capture capture;
  testing::Channels channels;
  auto done = boost::asio::co_spawn(
      boost::asio::make_strand(threads.io()),
      serve(taken, channels.watcher(), std::string(kApiTitle), std::string(kApiVersion)),
      boost::asio::use_future);
  // Waiting with a limit first means that a task which keeps running fails the test instead of
  // blocking it in get().
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // Rethrows whatever left the task. A bind failure has to be logged and end the task normally,
  // not come out as an exception.
  done.get();
  const auto events = capture.events();
  const auto failure = std::find_if(events.begin(), events.end(), [](const auto& event) {
    return event.message == "Could not run web server";
  });
  ASSERT_NE(failure, events.end());
  EXPECT_EQ(failure->level, qmk_logger::Level::Error);
  EXPECT_EQ(failure->target, "tarnwick::monitoring_endpoint");
  const std::string expected_address = "127.0.0.1:" + std::to_string(taken.port());
  // A missing field becomes an empty string, in which nothing is found, so the check fails
  // cleanly. A search is used so that text around the address does not matter.
  EXPECT_NE(failure->field("address").value_or("").find(expected_address), std::string::npos);
  EXPECT_NE(failure->field("error").value_or("").find("Address already in use (os error 98)"),
            std::string::npos)
      << failure->field("error").value_or("");
}

TEST(Serve, AnIpv6AddressThatIsNotOursShowsInBrackets) {
  Threads threads;
  qmk_logger::testing::Capture capture;
  testing::Channels channels;
  // The 2001:db8::/32 range is reserved for documentation, so no host should own this address and
  // the bind fails.
  const tcp::endpoint foreign(boost::asio::ip::make_address("2001:db8::1"), 23562);
  auto done = boost::asio::co_spawn(
      boost::asio::make_strand(threads.io()),
      serve(foreign, channels.watcher(), std::string(kApiTitle), std::string(kApiVersion)),
      boost::asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // Makes sure that there is at least one such event. Without this check the loop below would pass
  // when nothing had been logged.
  ASSERT_TRUE(capture.contains(qmk_logger::Level::Error, "tarnwick::monitoring_endpoint",
                               "Could not run web server"));
  for (const auto& event : capture.events()) {
    if (event.message != "Could not run web server") continue;
    EXPECT_NE(event.field("address").value_or("").find("[2001:db8::1]:23562"), std::string::npos);
    // The error number is left open because it depends on the host: one without IPv6 fails for
    // another reason than one that merely lacks this address.
    EXPECT_NE(event.field("error").value_or("").find("(os error "), std::string::npos);
  }
}

TEST(Serve, ServesOnTheGivenAddress) {
  // A free port, learnt from a listener that is closed again at once.
  tcp::endpoint address;
  {
    boost::asio::io_context io;
    tcp::acceptor probe(io, kLoopbackAnyPort);
    // The port has to be known beforehand, since the test learns nothing back from the detached
    // serve task.
    address = probe.local_endpoint();
  }
  qmk_logger::testing::Capture capture;
  testing::Channels channels;
  // Declared last and so destroyed first. Its destructor stops and joins the threads, so the
  // endless serve task no longer runs when the channels and the capture go.
  Threads threads;
  boost::asio::co_spawn(
      boost::asio::make_strand(threads.io()),
      serve(address, channels.watcher(), std::string(kApiTitle), std::string(kApiVersion)),
      boost::asio::detached);
  // The task binds on another thread. Connecting before this event has been logged could come too
  // early and be refused.
  ASSERT_TRUE(capture.wait_for(qmk_logger::Level::Info, "tarnwick::monitoring_endpoint",
                               "Web server listening"));
  EXPECT_EQ(testing::http1(address, "GET", "/").status, 200U);

  // Bound to that one address: another address of the host is refused.
  boost::asio::io_context io;
  tcp::socket other(io);
  boost::system::error_code error;
  other.connect({boost::asio::ip::make_address("127.0.0.2"), address.port()}, error);
  EXPECT_EQ(error, boost::asio::error::connection_refused);
}

TEST(Server, Ipv6AddressOnly) {
  Threads threads;
  testing::Channels channels;
  const auto strand = boost::asio::make_strand(threads.io());
  auto server = Server::bind(strand, {boost::asio::ip::make_address("::"), 0}, channels.watcher(),
                             kApiTitle, kApiVersion);
  // A host without IPv6 can't run this test, so a failed bind skips it instead of failing it.
  if (!server) GTEST_SKIP() << "no IPv6 on this host: " << server.error();
  // Port 0 let the kernel choose, so the real port is read back here, before the server is moved
  // into the coroutine that owns it from then on.
  const tcp::endpoint bound = server->local_endpoint();
  boost::asio::co_spawn(strand, keep_running(std::move(*server)), boost::asio::detached);

  EXPECT_EQ(testing::http1({boost::asio::ip::make_address("::1"), bound.port()}, "GET", "/").status,
            200U);
  // The IPv4 side of the port is not ours.
  boost::asio::io_context io;
  tcp::socket v4(io);
  boost::system::error_code error;
  // By default a Linux socket bound to :: also takes IPv4 connections. The refusal shows that the
  // server's socket is limited to IPv6.
  v4.connect({boost::asio::ip::make_address("127.0.0.1"), bound.port()}, error);
  EXPECT_EQ(error, boost::asio::error::connection_refused);
}

TEST(Server, AllInterfacesMeansEveryIpv4AddressButNoIpv6) {
  Threads threads;
  testing::Channels channels;
  const auto strand = boost::asio::make_strand(threads.io());
  // Goes through listen_address, so the test covers the way from the configured interface to the
  // bound socket, not just a literal 0.0.0.0.
  auto server =
      Server::bind(strand, listen_address({config::NetworkInterface::all_interfaces(), 0}),
                   channels.watcher(), kApiTitle, kApiVersion);
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::uint16_t port = server->local_endpoint().port();
  boost::asio::co_spawn(strand, keep_running(std::move(*server)), boost::asio::detached);

  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(testing::http1({boost::asio::ip::make_address(address), port}, "GET", "/").status,
              200U);
  }
  boost::asio::io_context io;
  tcp::socket v6(io);
  boost::system::error_code error;
  v6.connect({boost::asio::ip::make_address("::1"), port}, error);
  // Any error will do, because a host without IPv6 reports something other than a refused
  // connection.
  EXPECT_TRUE(error) << "reachable over IPv6";
}

TEST(ListenAddress, FromTheConfiguredEndpoint) {
  struct Case {
    config::NetworkInterface interface;
    std::uint16_t port;
    std::string_view text;
  };
  const Case cases[] = {
      {config::NetworkInterface::localhost(), 23562, "127.0.0.1:23562"},
      {config::NetworkInterface::all_interfaces(), 8080, "0.0.0.0:8080"},
      {config::NetworkInterface::custom(boost::asio::ip::make_address("10.1.2.3")), 1,
       "10.1.2.3:1"},
      {config::NetworkInterface::custom(boost::asio::ip::make_address("::1")), 23562,
       "[::1]:23562"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(address_text(listen_address({c.interface, c.port})), c.text);
  }
}

TEST(AddressText, Forms) {
  EXPECT_EQ(address_text({boost::asio::ip::make_address("127.0.0.1"), 23562}), "127.0.0.1:23562");
  EXPECT_EQ(address_text({boost::asio::ip::make_address("0.0.0.0"), 80}), "0.0.0.0:80");
  EXPECT_EQ(address_text({boost::asio::ip::make_address("::1"), 23562}), "[::1]:23562");
  // The brackets keep the port apart from the address. Without them this would read fe80::1:2:1,
  // which is a valid but different address with no port.
  EXPECT_EQ(address_text({boost::asio::ip::make_address("fe80::1:2"), 1}), "[fe80::1:2]:1");
}

}  // namespace
}  // namespace tarnwick::monitoring_endpoint
