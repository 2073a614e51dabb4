#include "config/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/env_layer.h"
#include "config/layer_tree.h"
#include "config/readers.h"
#include "config/yaml_layer.h"
#include "qmk_logger/log.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {

// Only the second form adds a full stop, so texts passed to invalid() should not end in one.
std::string ConfigLoadError::display() const {
  if (kind == ConfigLoadErrorKind::Read) return "Failed to read config file: " + text;
  return "Invalid configuration: " + text + ".";
}

namespace {

ConfigLoadError invalid(std::string text) {
  return ConfigLoadError{ConfigLoadErrorKind::Invalid, std::move(text)};
}

ConfigLoadError read_failure(int error) {
  return ConfigLoadError{ConfigLoadErrorKind::Read, std::string(std::strerror(error))};
}

std::expected<std::string, ConfigLoadError> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_failure(errno));
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(read_failure(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!qmk_logger::is_utf8(text)) {
    return std::unexpected(
        ConfigLoadError{ConfigLoadErrorKind::Read, "stream did not contain valid UTF-8"});
  }
  return text;
}

// Only adds what the target lacks, so whatever was joined first wins. When either side is not a
// map the target stays as it is: a scalar in a higher layer hides a whole map below it.
void join_into(Node& target, const Node& layer) {
  if (!target.is_dict() || !layer.is_dict()) return;
  for (const auto& [key, value] : layer.entries()) {
    auto it = target.entries().find(key);
    if (it == target.entries().end()) {
      // Inserts a copy of the entire subtree, leaving the layer itself unchanged for later use.
      target.entries().emplace(key, value);
    } else {
      join_into(it->second, value);
    }
  }
}

// Settings that read fine but would make the probe misbehave: a zero heartbeat period spins a
// timer, and packs of at most zero messages never publish anything.
std::optional<ReadError> check_soundness(const Config& config, const Node& joined) {
  // Looks the value up in the joined tree so that the error can describe the node it came from;
  // without a node only the expectation is given.
  auto refuse = [&](std::vector<std::string> path, std::string expected) {
    const Node* node = joined.find(path);
    ReadError error = node ? ReadError::wrong_value(*node, std::move(expected))
                           : ReadError::custom(std::move(expected));
    // Keys are handed over innermost first: maximum_messages_per_pack, then job_data_publisher.
    for (auto it = path.rbegin(); it != path.rend(); ++it) error.prefix(*it);
    return error;
  };
  if (config.probe.heartbeat_interval.count() == 0) {
    return refuse({"heartbeat_interval"}, "a heartbeat interval of at least 1 second");
  }
  if (config.job_data_publisher.maximum_messages_per_pack == 0) {
    return refuse({"job_data_publisher", "maximum_messages_per_pack"},
                  "at least 1 message per pack");
  }
  if (config.fastlane_publisher.maximum_messages_per_pack == 0) {
    return refuse({"fastlane_publisher", "maximum_messages_per_pack"},
                  "at least 1 message per pack");
  }
  return std::nullopt;
}

}  // namespace

// With client_name "a" in the first layer, and client_name "b" plus request_timeout 5 in the
// second, the result holds "a" and 5. No layers give an empty map.
Node join(const std::vector<const Node*>& layers_highest_first) {
  Node result = Node::dict();
  bool first = true;
  for (const Node* layer : layers_highest_first) {
    // Only the highest layer may name the root's source; if it is not a map, no lower one steps
    // in.
    if (first && layer->is_dict()) result.set_source(layer->source());
    first = false;
    join_into(result, *layer);
  }
  return result;
}

std::expected<Config, ConfigLoadError> load(const LoadRequest& request) {
  // 1. The file: the option, else TARNWICK__CONFIG_FILE matched exactly.
  std::optional<std::filesystem::path> file_path = request.config_file;
  if (!file_path) {
    if (const char* value = std::getenv("TARNWICK__CONFIG_FILE");
        value != nullptr && qmk_logger::is_utf8(value)) {
      file_path = std::filesystem::path(value);
    }
  }
  // 2. Read it before building any layer.
  Node file_layer = Node::dict({}, Source{SourceKind::File, {}});
  if (file_path) {
    auto text = read_file(*file_path);
    if (!text) return std::unexpected(text.error());
    auto layer = yaml_layer(*text, Source{SourceKind::File, file_path->native()});
    if (!layer) return std::unexpected(invalid(layer.error()));
    file_layer = std::move(*layer);
  }
  // 3. The command line.
  if (request.command_line.error()) return std::unexpected(invalid(*request.command_line.error()));
  const Node& cli_layer = request.command_line.tree();
  // 4. The environment.
  EnvironmentLayer environment = environment_layer(process_environment());
  // 5. The defaults.
  auto defaults = layer_tree(Config::defaults(), Source{SourceKind::Defaults, {}});
  if (!defaults) return std::unexpected(invalid(defaults.error()));

  const std::vector<const Node*> layers = {&cli_layer, &file_layer, &environment.tree, &*defaults};
  // 6. The credentials, whole from the highest layer that has any.
  std::optional<Authentication> authentication;
  for (const Node* layer : layers) {
    const Node* node = layer->find({"nats", "authentication"});
    if (node == nullptr) continue;
    auto read = read_authentication(*node);
    if (!read) return std::unexpected(invalid("NATS Authentication missing"));
    authentication = std::move(*read);
    break;
  }
  if (!authentication) return std::unexpected(invalid("NATS Authentication invalid"));

  // 7.-9. Join, read, and put the single-layer credentials in.
  Node joined = join(layers);
  auto config = Config::visit_map(joined);
  if (!config) return std::unexpected(invalid(config.error().display()));
  config->nats.authentication = std::move(*authentication);
  if (auto unsound = check_soundness(*config, joined)) {
    return std::unexpected(invalid(unsound->display()));
  }

  // 10. Only now do the program's variables leave the environment, whatever their letter case,
  // so that nothing started later (plug-ins included) sees the secrets they may hold.
  for (const auto& name : environment.names) {
    if (std::getenv(name.c_str()) == nullptr) continue;
    QMK_TRACE("tarnwick::cli", "removed environment variable", qmk_logger::field("env_var", name));
    ::unsetenv(name.c_str());
  }
  return std::move(*config);
}

}  // namespace tarnwick::config
