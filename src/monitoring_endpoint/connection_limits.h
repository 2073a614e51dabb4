#pragma once

#include <chrono>

namespace tarnwick::monitoring_endpoint {

// How long a connection may hold one of the endpoint's few places without doing anything useful.
// Fixed in the probe; tests shorten them.
struct ConnectionLimits {
  // A whole HTTP/1.1 request (or the HTTP/2 preface) must have arrived this long after the
  // connection opened or the previous answer went out. It is also all an idle keep-alive
  // connection gets, and a client that trickles its header bytes gets no more.
  std::chrono::steady_clock::duration request = std::chrono::seconds(10);
  // An HTTP/2 connection on which no request begins and no answer moves on for this long is
  // closed; PINGs, SETTINGS and window updates that lead nowhere do not count.
  std::chrono::steady_clock::duration h2_idle = std::chrono::seconds(10);
  // Writing one HTTP/1.1 answer, or one piece of HTTP/2 output, to a peer that reads slowly.
  std::chrono::steady_clock::duration write = std::chrono::seconds(60);
};

}  // namespace tarnwick::monitoring_endpoint
