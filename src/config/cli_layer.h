#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/network_interface.h"
#include "config/node.h"

// The command-line layer, built by the command line from the options that were given.
namespace tarnwick::config {

class CliLayer {
 public:
  using Path = std::vector<std::string>;

  CliLayer();

  // Each setter puts one given option at its key path ({"nats", "authentication", "user"}),
  // creating the maps on the way. Options that were not given are simply not set.
  void set_text(const Path& path, std::string text);
  void set_unsigned(const Path& path, std::uint64_t value);
  void set_bool(const Path& path, bool value);
  void set_seconds(const Path& path, std::chrono::seconds value);
  // A path must be valid UTF-8; otherwise the load fails with
  // "path contains invalid UTF-8 characters".
  void set_path(const Path& path, const std::filesystem::path& value);
  // "localhost", "allinterfaces", or the map {custom: address}.
  void set_interface(const Path& path, const NetworkInterface& value);
  // Writes an (empty) map at the path if nothing is there yet: nats, momo, logging and
  // observability are always present in this layer.
  void ensure_map(const Path& path);

  const Node& tree() const { return tree_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void set(const Path& path, Node value);

  Node tree_;
  std::optional<std::string> error_;
};

}  // namespace tarnwick::config
