/*
 * Serves one accepted TCP connection, over HTTP/2 or HTTP/1. serve_connection first lets sniff_h2
 * compare the opening bytes with the HTTP/2 preface. A match goes to serve_h2, anything else to
 * serve_http1, which answers requests in a loop until the connection ends or a request upgrades to
 * h2c. One buffer is shared along this path, so bytes read by one step but not used by it are
 * handed to the next.
 */
#include "monitoring_endpoint/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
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

// Set anew before each read or write started here. In serve_http1 a request has to arrive whole
// within these 60 seconds, as the deadline does not move while bytes come in.
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::uint64_t kBodyLimit = 64 * 1024;

using ParsedRequest = http::request<http::string_body>;

// Copies the strings, so the result does not depend on the parser's storage. Repeated fields stay
// separate entries, and the body is not passed on.
Request to_request(const ParsedRequest& parsed) {
  Request out;
  out.method = std::string(parsed.method_string());
  out.target = std::string(parsed.target());
  for (const auto& field : parsed) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

// Looks for a token in a comma-separated header value, ignoring case and surrounding blanks. Only
// the list's side is lowered, so the token must be given in lower case. With "keep-alive, Upgrade"
// and "upgrade", the first item has 10 characters against 7 and fails; start becomes 11, and "
// Upgrade" is trimmed, lowered and matches.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          // The cast is needed because tolower is undefined for negative char values.
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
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
  // An HTTP/2 settings entry takes 6 bytes, so 12 decoded bytes pass and 13 do not; an empty
  // payload passes too. A refused upgrade is not an error: the request is then answered over
  // HTTP/1.
  if (!decoded || decoded->size() % 6 != 0) return std::nullopt;
  H2Upgrade out;
  out.settings = std::move(*decoded);
  out.request = to_request(parsed);
  return out;
}

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
boost::asio::awaitable<bool> sniff_h2(boost::beast::tcp_stream& stream,
                                      boost::beast::flat_buffer& buffer) {
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t common = std::min(seen.size(), kH2Preface.size());
    // Only the part received so far is compared. "GET" differs at its first byte and gives false
    // at once, while "PRI" matches and leads to another read. An empty buffer compares equal and
    // so reads as well. Nothing is consumed, so the chosen protocol sees the bytes from the start.
    if (seen.substr(0, common) != kH2Preface.substr(0, common)) co_return false;
    if (seen.size() >= kH2Preface.size()) co_return true;
    stream.expires_after(kIdleLimit);
    auto [error, read] =
        co_await stream.async_read_some(buffer.prepare(4096), as_tuple(use_awaitable));
    if (error) co_return false;
    buffer.commit(read);
  }
}

std::string take_all(boost::beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  std::string out(static_cast<const char*>(data.data()), data.size());
  buffer.consume(buffer.size());
  return out;
}

boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream& stream,
                                         boost::beast::flat_buffer& buffer, const Router& router) {
  for (;;) {
    // A parser handles a single message, so each pass needs a new one. The buffer outlives the
    // pass and keeps the bytes of a following request that arrived early.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleLimit);
    auto [read_error, read] =
        co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (read_error) {
      // Only errors from the HTTP parser's category get an answer. Socket errors and time-outs
      // belong to other categories, and end_of_stream is the client closing between requests;
      // these just end the loop.
      if (read_error.category() == http::make_error_code(http::error::end_of_stream).category() &&
          read_error != http::error::end_of_stream) {
        // A malformed or oversized request: say so, then close, as the stream is out of step.
        const bool too_large =
            read_error == http::error::body_limit || read_error == http::error::header_limit;
        http::response<http::string_body> refusal(
            too_large ? http::status::payload_too_large : http::status::bad_request, 11);
        refusal.set(http::field::content_type, "text/plain; charset=utf-8");
        refusal.body() = too_large ? "Payload Too Large" : "Bad Request";
        refusal.keep_alive(false);
        refusal.prepare_payload();
        stream.expires_after(kIdleLimit);
        co_await http::async_write(stream, refusal, as_tuple(use_awaitable));
      }
      break;
    }
    const ParsedRequest& parsed = parser.get();

    if (auto upgrade = h2c_upgrade(parsed)) {
      http::response<http::empty_body> switching(http::status::switching_protocols,
                                                 parsed.version());
      switching.set(http::field::connection, "Upgrade");
      switching.set(http::field::upgrade, "h2c");
      stream.expires_after(kIdleLimit);
      auto [write_error, written] =
          co_await http::async_write(stream, switching, as_tuple(use_awaitable));
      if (write_error) break;
      // The client may have sent HTTP/2 bytes right behind its request. They already sit in the
      // buffer and would be lost to the session if not handed over.
      std::string rest = take_all(buffer);
      co_await serve_h2(stream, router, std::move(rest), std::move(upgrade));
      co_return;
    }

    const Response answer = router.handle(to_request(parsed));
    http::response<http::span_body<const char>> response(static_cast<http::status>(answer.status),
                                                         parsed.version());
    // set replaces a field of the same name, so of duplicate headers in the answer the last one
    // wins.
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    // The span only points into answer.body, so answer has to stay alive until the write has
    // finished.
    response.body() = boost::beast::span<const char>(answer.body.data(), answer.body.size());
    response.keep_alive(parsed.keep_alive());
    // Derives Content-Length from the body, so it must follow the body's assignment.
    response.prepare_payload();
    stream.expires_after(kIdleLimit);
    auto [write_error, written] =
        co_await http::async_write(stream, response, as_tuple(use_awaitable));
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Closes the sending side only, telling the client that nothing more follows. The error is
  // ignored because the peer may already be gone; the socket itself closes when serve_connection
  // destroys the stream.
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router) {
  try {
    // The helpers take the stream, buffer and router by reference across suspensions. That holds
    // because this coroutine owns all three, the router through its by-value shared pointer, and
    // awaits each helper to its end.
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    const bool h2 = co_await sniff_h2(stream, buffer);
    if (h2) {
      std::string received = take_all(buffer);
      co_await serve_h2(stream, *router, std::move(received), std::nullopt);
    } else {
      co_await serve_http1(stream, buffer, *router);
    }
  } catch (const std::exception&) {
    // A single connection's trouble (allocation, a framework error) ends that connection only.
  }
}

}  // namespace tarnwick::monitoring_endpoint
