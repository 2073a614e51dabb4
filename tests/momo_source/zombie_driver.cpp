// A probe in miniature for the hanging-threads limit: a momo source with the real test modules,
// the hanging-threads watcher on its metrics, and <n> sensors whose creation never returns under
// a 1 s limit. Prints "alive <n>" and exits 0 when <n> zombies leave the process running; the
// watcher ends it with status 5 first when they reach the limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "momo/load.h"
#include "momo_source/hanging_threads_watcher.h"
#include "momo_source/momo_source.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/init.h"
#include "test_modules/paths.h"

namespace {

extern "C" void ignore_message(std::uint64_t, const std::uint8_t*, std::uint32_t) {}

using namespace tarnwick::momo_source;

tarnwick::momo::SensorSettings hanging_sensor() {
  autogen::next::SensorDataMessage message;
  message.set_name("hangs");
  (*message.mutable_settings())["sensorkind"] = "test.alpha.basic";
  (*message.mutable_settings())["create.hang"] = "forever";
  return tarnwick::momo::SensorSettings::from_decrypted(std::move(message));
}

boost::asio::awaitable<void> drive(MomoSource source, std::uint64_t zombies) {
  auto [tx, rx] = command_queue(64);
  auto until_zombies = source.metrics();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, watch_hanging_threads(source.metrics()), boost::asio::detached);
  boost::asio::co_spawn(
      executor,
      [](MomoSource s, CommandReceiver r) -> boost::asio::awaitable<void> {
        co_await MomoSource::run(std::move(s), std::move(r));
      }(std::move(source), std::move(rx)),
      boost::asio::detached);
  for (std::uint64_t i = 0; i < zombies; ++i) {
    // A named command: g++ 12 mishandles the lifetime of a temporary built inside co_await.
    MomoSourceCommand create =
        tarnwick::momo_source::CreateCommand{static_cast<std::int32_t>(i), hanging_sensor()};
    co_await tx.send(std::move(create));
  }
  co_await until_zombies.wait_for(
      [&](const tarnwick::momo_source::MomoSourceMetrics& m) { return m.zombie_count == zombies; });
  // The watcher was woken by the same change and runs before this hop completes (one thread):
  // if it was going to end the process, it has.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  std::printf("alive %llu\n", static_cast<unsigned long long>(zombies));
  std::fflush(stdout);
  tarnwick::qmk_logger::flush(std::chrono::seconds(2));
  // The hung calls still hold their threads: leave without running any destructor.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <hung sensors>\n", argv[0]);
    return 2;
  }
  tarnwick::qmk_logger::Config logging;
  logging.console.level = tarnwick::qmk_logger::Level::Trace;
  logging.global_filter = "trace";
  tarnwick::qmk_logger::Guard guard = tarnwick::qmk_logger::init(logging);

  auto store = tarnwick::momo::load_modules(
      std::filesystem::path(test_modules::kBasicDir) / "quenmark", ignore_message);
  if (!store) return 3;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, drive(MomoSource::from_store(*store, std::chrono::seconds(1)), std::stoull(argv[1])),
      boost::asio::detached);
  io.run();
  return 4;
}
