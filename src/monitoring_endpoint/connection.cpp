/*
 * Turns an accepted socket into answers from the router, in whichever HTTP version the peer
 * speaks. serve_connection owns the stream and one read buffer; sniff_h2 looks at the first bytes
 * without consuming them, so the chosen side still sees them. HTTP/2 input goes to serve_h2, while
 * serve_http1 loops over requests and may hand the connection to serve_h2 after an h2c upgrade. A
 * deadline set on the stream stays in force until replaced, so each HTTP/1.1 write and each later
 * request sets its own.
 */
#include "monitoring_endpoint/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "monitoring_endpoint/h2_session.h"

namespace tarnwick::monitoring_endpoint {

namespace {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// A body of more than 65536 bytes fails the read with body_limit and is answered with 413. Smaller
// ones are read to keep the stream in step, though to_request does not pass them on.
constexpr std::uint64_t kBodyLimit = 64 * 1024;

using ParsedRequest = http::request<http::string_body>;

// Only the first argument is folded, so the second must already be lower case. The length test
// comes first because std::equal is given no end for the second range.
bool equal_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The origin form of an absolute-form target ("http://host:port/v1/metrics?x" is
// "/v1/metrics?x"), which a server must take as well; other targets as they are. Only http and
// https name this server's resources.
std::string origin_form(std::string_view target) {
  const auto colon = target.find("://");
  if (colon == std::string_view::npos) return std::string(target);
  const std::string_view scheme = target.substr(0, colon);
  if (!equal_ignoring_case(scheme, "http") && !equal_ignoring_case(scheme, "https")) {
    return std::string(target);
  }
  const std::string_view rest = target.substr(colon + 3);
  const auto path = rest.find_first_of("/?#");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '/') return std::string(rest.substr(path));
  return "/" + std::string(rest.substr(path));
}

Request to_request(const ParsedRequest& parsed) {
  Request out;
  out.method = std::string(parsed.method_string());
  out.target = origin_form(parsed.target());
  for (const auto& field : parsed) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

// Looks for one item of a comma-separated field value; `token` must be lower case. In "Upgrade,
// HTTP2-Settings" the comma is at 7, so the second item starts at 8 and loses its leading space
// before it is compared.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equal_ignoring_case(item, token)) return true;
    // After the last item this is list.size() + 1, which ends the loop.
    start = end + 1;
  }
  return false;
}

// The h2c upgrade of a request that asks for it properly and carries no body (a body would
// have to be read before the switch).
std::optional<H2Upgrade> h2c_upgrade(const ParsedRequest& parsed) {
  const auto upgrade = parsed.find(http::field::upgrade);
  const auto connection = parsed.find(http::field::connection);
  const auto settings = parsed.find("HTTP2-Settings");
  if (upgrade == parsed.end() || connection == parsed.end() || settings == parsed.end()) {
    return std::nullopt;
  }
  if (!has_token(upgrade->value(), "h2c") || !has_token(connection->value(), "upgrade") ||
      !has_token(connection->value(), "http2-settings") || !parsed.body().empty()) {
    return std::nullopt;
  }
  auto decoded = decode_base64url(settings->value());
  // A SETTINGS payload is a run of 6-byte entries (16-bit identifier, 32-bit value), so 8 base64
  // characters make one entry. With any other length the request is answered as plain HTTP/1.1.
  if (!decoded || decoded->size() % 6 != 0) return std::nullopt;
  H2Upgrade out;
  out.settings = std::move(*decoded);
  out.request = to_request(parsed);
  return out;
}

enum class Opening { Http2, Http1, Closed };

// Reads until the bytes either are the HTTP/2 preface or cannot become it. A peer that goes
// away (or runs out of time) before that has sent nothing there is to answer.
boost::asio::awaitable<Opening> sniff_h2(boost::beast::tcp_stream& stream,
                                         boost::beast::flat_buffer& buffer) {
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t common = std::min(seen.size(), kH2Preface.size());
    // Before the first read both sides are empty and equal, so the loop goes on to read. "GET"
    // differs at its first byte, "POST" only at its second, and a lone "P" has to wait for more.
    if (seen.substr(0, common) != kH2Preface.substr(0, common)) co_return Opening::Http1;
    if (seen.size() >= kH2Preface.size()) co_return Opening::Http2;
    auto [error, read] =
        co_await stream.async_read_some(buffer.prepare(4096), as_tuple(use_awaitable));
    // An expired deadline arrives here as an error too.
    if (error) co_return Opening::Closed;
    buffer.commit(read);
  }
}

// Says why a request is not served. The connection closes after it, as the stream may be out
// of step.
boost::asio::awaitable<void> refuse(boost::beast::tcp_stream& stream, http::status status,
                                    std::string_view text, const ConnectionLimits& limits) {
  http::response<http::string_body> refusal(status, 11);
  refusal.set(http::field::content_type, "text/plain; charset=utf-8");
  refusal.body() = std::string(text);
  refusal.keep_alive(false);
  refusal.prepare_payload();
  stream.expires_after(limits.write);
  // The result is not looked at: the callers leave their loop whether or not the text got through.
  co_await http::async_write(stream, refusal, as_tuple(use_awaitable));
}

std::string take_all(boost::beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  std::string out(static_cast<const char*>(data.data()), data.size());
  // Comes after the copy, because `data` points into the buffer.
  buffer.consume(buffer.size());
  return out;
}

// Handles requests strictly in turn: a pipelined one stays in `buffer` until the answer before it
// is written. A break ends in the shutdown at the bottom, while the upgrade path returns directly
// because serve_h2 has then run the connection to its end.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream& stream,
                                         boost::beast::flat_buffer& buffer, const Router& router,
                                         const ConnectionLimits& limits) {
  // The first request's time began with the connection.
  bool first = true;
  for (;;) {
    // A parser takes a single message, so each round needs a new one. Bytes beyond that message
    // remain in `buffer`.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    if (!first) stream.expires_after(limits.request);
    first = false;
    auto [read_error, read] =
        co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (read_error) {
      // Only the HTTP library's own errors are answered. Socket errors and expired deadlines have
      // other categories, and end_of_stream means the peer closed between requests.
      if (read_error.category() == http::make_error_code(http::error::end_of_stream).category() &&
          read_error != http::error::end_of_stream) {
        const bool too_large =
            read_error == http::error::body_limit || read_error == http::error::header_limit;
        if (too_large) {
          co_await refuse(stream, http::status::payload_too_large, "Payload Too Large", limits);
        } else {
          co_await refuse(stream, http::status::bad_request, "Bad Request", limits);
        }
      }
      break;
    }
    const ParsedRequest& parsed = parser.get();
    // HTTP/1.1 makes exactly one Host field part of every request.
    if (parsed.version() >= 11 && parsed.count(http::field::host) != 1) {
      co_await refuse(stream, http::status::bad_request, "Bad Request", limits);
      break;
    }

    if (auto upgrade = h2c_upgrade(parsed)) {
      http::response<http::empty_body> switching(http::status::switching_protocols,
                                                 parsed.version());
      switching.set(http::field::connection, "Upgrade");
      switching.set(http::field::upgrade, "h2c");
      stream.expires_after(limits.write);
      auto [write_error, written] =
          co_await http::async_write(stream, switching, as_tuple(use_awaitable));
      if (write_error) break;
      // The client may have sent its HTTP/2 preface right behind the request. Those bytes are
      // already in `buffer` and would be lost to serve_h2, which reads from the stream, unless
      // handed over.
      std::string rest = take_all(buffer);
      co_await serve_h2(stream, router, std::move(rest), std::move(upgrade), limits);
      co_return;
    }

    const Response answer = router.handle(to_request(parsed));
    http::response<http::span_body<const char>> response(static_cast<http::status>(answer.status),
                                                         parsed.version());
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    // The body is a view, not a copy, so `answer` must live until the write below has finished.
    response.body() = boost::beast::span<const char>(answer.body.data(), answer.body.size());
    response.keep_alive(parsed.keep_alive());
    response.prepare_payload();
    stream.expires_after(limits.write);
    auto [write_error, written] =
        co_await http::async_write(stream, response, as_tuple(use_awaitable));
    if (write_error || !response.keep_alive()) break;
  }
  // Ends the sending side so that the peer sees the end of the answers. A failure changes nothing,
  // as the connection is finished either way.
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

// The socket and the router pointer are taken by value so that the coroutine keeps them alive
// across its suspensions; the functions it awaits borrow references to them.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              ConnectionLimits limits) {
  try {
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    // This one deadline covers both the sniffing and the first HTTP/1.1 request, so 10 seconds by
    // default for the two together.
    stream.expires_after(limits.request);
    switch (co_await sniff_h2(stream, buffer)) {
      case Opening::Http2: {
        std::string received = take_all(buffer);
        co_await serve_h2(stream, *router, std::move(received), std::nullopt, limits);
        break;
      }
      case Opening::Http1:
        co_await serve_http1(stream, buffer, *router, limits);
        break;
      case Opening::Closed:
        break;
    }
  } catch (const std::exception&) {
    // A single connection's trouble (allocation, a framework error) ends that connection only.
  }
}

}  // namespace tarnwick::monitoring_endpoint
