/*
 * Maps the configured kind of interface to the address to bind and to its printed forms;
 * address_text goes through bind_address, so both agree.
 */
#include "config/network_interface.h"

namespace tarnwick::config {

boost::asio::ip::address NetworkInterface::bind_address() const {
  switch (kind) {
    case Kind::Localhost:
      return boost::asio::ip::address_v4::loopback();
    case Kind::AllInterfaces:
      return boost::asio::ip::address_v4::any();
    case Kind::Custom:
      return address;
  }
  // Reached only if kind holds a value outside its enumerators; loopback then keeps the endpoint
  // local.
  return boost::asio::ip::address_v4::loopback();
}

std::string NetworkInterface::address_text() const { return bind_address().to_string(); }

std::string NetworkInterface::debug() const {
  switch (kind) {
    case Kind::Localhost:
      return "Localhost";
    case Kind::AllInterfaces:
      return "AllInterfaces";
    case Kind::Custom:
      return "Custom(" + address.to_string() + ")";
  }
  return "Localhost";
}

}  // namespace tarnwick::config
