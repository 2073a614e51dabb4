#pragma once

// Helpers shared by the scheduler's task tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <utility>

#include "momo/sensor_settings.h"
#include "protobuf_messages/next.h"

namespace tarnwick::scheduler::testing {

// Sensor settings with the given "host", or none.
inline momo::SensorSettings settings(std::optional<std::string> host) {
  autogen::next::SensorDataMessage message;
  (*message.mutable_settings())["sensorkind"] = "acme.ping.icmp";
  if (host) (*message.mutable_settings())["host"] = *host;
  return momo::SensorSettings::from_decrypted(std::move(message));
}

// Runs a coroutine to its end on a private io_context in the calling thread.
template <typename T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace tarnwick::scheduler::testing
