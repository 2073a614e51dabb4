#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace tarnwick::config {

// The address the monitoring endpoint binds to.
struct NetworkInterface {
  enum class Kind { Localhost, AllInterfaces, Custom };

  Kind kind = Kind::Localhost;
  boost::asio::ip::address address;  // meaningful for Custom only

  static NetworkInterface localhost() { return {}; }
  static NetworkInterface all_interfaces() { return {Kind::AllInterfaces, {}}; }
  static NetworkInterface custom(boost::asio::ip::address address) {
    return {Kind::Custom, address};
  }

  // The address to bind: 127.0.0.1, 0.0.0.0 or the custom one.
  boost::asio::ip::address bind_address() const;
  // The address text: dotted decimal for IPv4, the compressed standard form for IPv6.
  std::string address_text() const;
  // "Localhost", "AllInterfaces" or "Custom(10.1.2.3)".
  std::string debug() const;

  friend bool operator==(const NetworkInterface& a, const NetworkInterface& b) {
    return a.kind == b.kind && (a.kind != Kind::Custom || a.address == b.address);
  }
};

}  // namespace tarnwick::config
