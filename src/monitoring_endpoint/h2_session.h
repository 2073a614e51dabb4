#pragma once

// HTTP/2 in the clear on one connection, on nghttp2's server session: requests are answered
// from the router as soon as their stream's request is complete.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "monitoring_endpoint/connection_limits.h"
#include "monitoring_endpoint/response.h"
#include "monitoring_endpoint/router.h"

namespace tarnwick::monitoring_endpoint {

// The client connection preface that starts HTTP/2 with prior knowledge.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A request that asked to switch to HTTP/2 ("Upgrade: h2c"): its HTTP2-Settings payload
// (decoded) and the request itself, answered on stream 1.
struct H2Upgrade {
  std::string settings;
  Request request;
};

// Serves the connection until the peer closes it, a protocol error ends it or nothing has moved
// on it for `limits.h2_idle`. `received` holds bytes already read from the stream (they start
// with the preface). Errors end the connection only; nothing is thrown.
boost::asio::awaitable<void> serve_h2(boost::beast::tcp_stream& stream, const Router& router,
                                      std::string received, std::optional<H2Upgrade> upgrade,
                                      const ConnectionLimits& limits);

// Base64url (padding optional, standard alphabet accepted too); nullopt when malformed.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace tarnwick::monitoring_endpoint
