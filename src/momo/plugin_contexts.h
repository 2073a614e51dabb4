#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::momo {

// The append-only table of module keys by context number, read by the plug-in callback from any
// thread without a lock. Each append publishes a new immutable snapshot with a release store;
// snapshots are never freed (each keeps the one before it reachable), so a key once read stays
// valid for the whole process: modules and their threads may outlive everything else. For the same
// reason the table has no destructor that frees anything.
class PluginContexts {
 public:
  constexpr PluginContexts() = default;

  // From the start-up thread, right after loading, in store order. Concurrent appends are
  // serialised; readers never wait.
  void append(std::span<const std::string> keys);

  // The key of context `index`, or none when the index is not below the table's length.
  std::optional<std::string_view> get(std::uint64_t index) const;
  std::size_t size() const;

 private:
  struct Snapshot {
    std::vector<std::string> keys;
    const Snapshot* previous;
  };
  std::atomic<const Snapshot*> snapshot_{nullptr};
  std::mutex append_mutex_;
};

// The process-wide table. Constant-initialised and trivially destructible in effect: it never
// frees what it published.
extern constinit PluginContexts PLUGIN_CONTEXTS;

}  // namespace tarnwick::momo
