#pragma once

// Small blocking HTTP clients for the endpoint's tests: HTTP/1.1 on Beast, HTTP/2 in the clear
// on nghttp2's client session (with prior knowledge or by an h2c upgrade).

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::monitoring_endpoint::testing {

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection.
Answer http1(const boost::asio::ip::tcp::endpoint& server, std::string_view method,
             std::string_view target, const Fields& fields = {});

// Several GETs one after the other on one kept-alive connection.
std::vector<Answer> http1_keep_alive(const boost::asio::ip::tcp::endpoint& server,
                                     const std::vector<std::string>& targets);

// Raw bytes in, everything the server sends until it closes (or 30 s pass) out.
std::string raw_exchange(const boost::asio::ip::tcp::endpoint& server, std::string_view bytes);

enum class H2Start { PriorKnowledge, Upgrade };

// GETs of every target as concurrent streams of one HTTP/2 connection; answers in the order of
// the targets. With Upgrade the first target is the upgraded HTTP/1.1 request.
std::vector<Answer> h2(const boost::asio::ip::tcp::endpoint& server,
                       const std::vector<std::string>& targets, H2Start start);

}  // namespace tarnwick::monitoring_endpoint::testing
