#include "momo/plugin_contexts.h"

namespace tarnwick::momo {

constinit PluginContexts PLUGIN_CONTEXTS;

void PluginContexts::append(std::span<const std::string> keys) {
  std::lock_guard lock(append_mutex_);
  const Snapshot* old = snapshot_.load(std::memory_order_acquire);
  auto* next = new Snapshot{{}, old};
  next->keys.reserve((old ? old->keys.size() : 0) + keys.size());
  // Old keys go first, so indexes already in use keep their keys: after two keys, three more land
  // at 2, 3 and 4.
  if (old) next->keys.insert(next->keys.end(), old->keys.begin(), old->keys.end());
  next->keys.insert(next->keys.end(), keys.begin(), keys.end());
  snapshot_.store(next, std::memory_order_release);
}

std::optional<std::string_view> PluginContexts::get(std::uint64_t index) const {
  const Snapshot* current = snapshot_.load(std::memory_order_acquire);
  // The pointer is null until the first append, which reads as an empty table.
  if (!current || index >= current->keys.size()) return std::nullopt;
  return std::string_view(current->keys[index]);
}

std::size_t PluginContexts::size() const {
  const Snapshot* current = snapshot_.load(std::memory_order_acquire);
  return current ? current->keys.size() : 0;
}

}  // namespace tarnwick::momo
