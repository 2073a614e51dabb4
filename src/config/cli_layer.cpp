#include "config/cli_layer.h"

#include "config/env_layer.h"
#include "config/layer_tree.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {

namespace {
const Source kSource{SourceKind::CommandLine, {}};
}

CliLayer::CliLayer() : tree_(Node::dict({}, kSource)) {}

void CliLayer::set(const Path& path, Node value) {
  config::set_path(tree_, path, std::move(value));
}

void CliLayer::set_text(const Path& path, std::string text) {
  set(path, Node::string(std::move(text), kSource));
}

void CliLayer::set_unsigned(const Path& path, std::uint64_t value) {
  set(path, Node::number(Number::u64(value), kSource));
}

void CliLayer::set_bool(const Path& path, bool value) { set(path, Node::boolean(value, kSource)); }

void CliLayer::set_seconds(const Path& path, std::chrono::seconds value) {
  // A negative duration becomes 0 before the cast; -1 would otherwise turn into
  // 18446744073709551615.
  set_unsigned(path, static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0)));
}

void CliLayer::set_path(const Path& path, const std::filesystem::path& value) {
  if (!qmk_logger::is_utf8(value.native())) error_ = "path contains invalid UTF-8 characters";
  set(path, Node::string(value.native(), kSource));
}

void CliLayer::set_interface(const Path& path, const NetworkInterface& value) {
  switch (value.kind) {
    case NetworkInterface::Kind::Localhost:
      set_text(path, "localhost");
      break;
    case NetworkInterface::Kind::AllInterfaces:
      set_text(path, "allinterfaces");
      break;
    case NetworkInterface::Kind::Custom: {
      Dict custom;
      custom.emplace("custom", Node::string(value.address_text(), kSource));
      set(path, Node::dict(std::move(custom), kSource));
      break;
    }
  }
}

void CliLayer::ensure_map(const Path& path) {
  // Options already set below the path stay, since an existing node is not replaced.
  if (tree_.find(path) == nullptr) set(path, Node::dict({}, kSource));
}

}  // namespace tarnwick::config
