#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "monitoring_endpoint/connection_limits.h"
#include "monitoring_endpoint/router.h"

namespace tarnwick::monitoring_endpoint {

// Serves one accepted connection: HTTP/2 when it opens with the HTTP/2 preface, otherwise
// HTTP/1.1 with keep-alive (switching to HTTP/2 on an "Upgrade: h2c" request). Ends when the
// peer goes away or stops sending, at a limit of `limits` or on a malformed request; never
// throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              ConnectionLimits limits = {});

}  // namespace tarnwick::monitoring_endpoint
