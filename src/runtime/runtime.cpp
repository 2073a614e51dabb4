/*
 * Builds and stops an io_context and its worker threads. `build` gives a non-slim runtime a work
 * guard and threads that call `run`; a slim one gets neither and is driven by `block_on`.
 * `shutdown` ends both kinds and also runs from the destructor.
 */
#include "runtime/runtime.h"

#include <mutex>
#include <system_error>
#include <vector>

namespace tarnwick::runtime {

namespace {

// Where the io_contexts of ended runtimes stay, reachable, for the rest of the process.
void keep_forever(boost::asio::io_context* io) {
  // Allocated and never deleted, so no exit-time destructor takes the list or its lock away.
  static std::mutex* const mutex = new std::mutex();
  static std::vector<boost::asio::io_context*>* const kept =
      new std::vector<boost::asio::io_context*>();
  std::lock_guard lock(*mutex);
  kept->push_back(io);
}

}  // namespace

Runtime::Runtime(bool slim)
    : slim_(slim),
      io_(new boost::asio::io_context(slim ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)) {
  keep_forever(io_);
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::build(bool slim,
                                                                     std::size_t worker_threads) {
  std::unique_ptr<Runtime> built;
  try {
    built.reset(new Runtime(slim));
    if (!slim) {
      std::size_t count = worker_threads;
      if (count == 0) count = std::thread::hardware_concurrency();
      if (count == 0) count = 1;
      // Must precede the threads: with no work outstanding, `run` would return at once and end the
      // worker.
      built->work_.emplace(built->io_->get_executor());
      built->workers_.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        built->workers_.emplace_back([io = built->io_] { io->run(); });
      }
    }
  } catch (const std::system_error& e) {
    if (built) built->shutdown();
    return std::unexpected(RuntimeError{e.what()});
  }
  return built;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  // Releasing the guard alone would let workers drain the queue first; stopping makes `run` return
  // without that.
  io_->stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace tarnwick::runtime
