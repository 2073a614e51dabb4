// Reads arbitrary bytes as a configuration file and as each value text the configuration
// accepts. Nothing may crash; what reads must write back and read again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/byte_size.h"
#include "config/env_layer.h"
#include "config/layer_tree.h"
#include "config/nats_url.h"
#include "config/readers.h"
#include "config/value_readers.h"
#include "config/yaml_layer.h"
#include "qmk_logger/utf8.h"

namespace tc = tarnwick::config;

namespace {
// Every text and key of a layer read from UTF-8 input is UTF-8 as well.
bool all_utf8(const tc::Node& node) {
  switch (node.kind()) {
    case tc::Node::Kind::String:
    case tc::Node::Kind::Char:
      return tarnwick::qmk_logger::is_utf8(node.text());
    case tc::Node::Kind::Dict:
      for (const auto& [key, child] : node.entries()) {
        if (!tarnwick::qmk_logger::is_utf8(key) || !all_utf8(child)) return false;
      }
      return true;
    case tc::Node::Kind::Array:
      for (const auto& child : node.elements()) {
        if (!all_utf8(child)) return false;
      }
      return true;
    default:
      return true;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (bool case_sensitive : {false, true}) {
    if (auto bytes = tc::parse_byte_size(text, case_sensitive)) {
      auto back = tc::parse_byte_size(tc::format_byte_size(*bytes), false);
      if (!back || *back != *bytes) std::abort();
    }
  }
  if (auto url = tc::parse_nats_url(text)) {
    auto again = tc::parse_nats_url(url->text());
    if (!again || again->text() != url->text()) std::abort();
    (void)url->debug();
    (void)url->redacted_text();
  }
  (void)tc::parse_uuid(text);
  (void)tc::parse_level(text);
  (void)tc::parse_interface(text);

  auto layer = tc::yaml_layer(text, tc::Source{tc::SourceKind::File, {}});
  if (!layer) return 0;
  if (tarnwick::qmk_logger::is_utf8(text) && !all_utf8(*layer)) std::abort();
  auto config = tc::visit_config(*layer);
  if (!config) {
    (void)config.error().display();
    return 0;
  }
  (void)config->debug();
  auto tree = tc::layer_tree(*config, tc::Source{tc::SourceKind::Defaults, {}});
  if (!tree) return 0;  // a path that is not UTF-8
  auto back = tc::visit_config(*tree);
  if (!back) std::abort();
  // An absent journal prefix is not written, so the reader's default comes back.
  if (!config->logging.journald.field_prefix) back->logging.journald.field_prefix.reset();
  if (!(*back == *config)) std::abort();
  return 0;
}
