#include "config/render.h"

#include <sys/utsname.h>

#include <boost/uuid/random_generator.hpp>

#include "config/cli_values.h"
#include "config/serialized.h"
#include "config/yaml_writer.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kExampleAccessKey = "DUMMY_ENTRY_TOKEN_HERE_ABC";
constexpr std::string_view kExampleSeed = "SPLAINDUMMYVALUEABC";
constexpr std::string_view kExampleUrl = "tls://localhost:23561";
constexpr std::string_view kExampleServerCa = "/etc/quenmark/tarnwick/certs/example.crt";
constexpr std::string_view kExampleClientName = "Client Name (displayed on NATS Server)";

}  // namespace

std::string ConversionError::display() const {
  if (kind == Kind::Yaml) return "Could not convert config to yaml format: (" + cause + ")";
  return "Could not convert config to dotenv format (" + cause + ")";
}

static std::expected<std::string, ConversionError> render_tree(
    const std::expected<SerialRecord, std::string>& tree, ConfigFormat format) {
  const auto kind =
      format == ConfigFormat::Yaml ? ConversionError::Kind::Yaml : ConversionError::Kind::Dotenv;
  if (!tree) return std::unexpected(ConversionError{kind, tree.error()});
  if (format == ConfigFormat::Yaml) return to_yaml(*tree);

  // Both constants pass their checks.
  auto serializer = EnvSerializer{}.with_prefix("TARNWICK__")->with_separator("__");
  auto text = to_dotenv(*serializer, *tree);
  if (!text) return std::unexpected(ConversionError{kind, text.error().display()});
  return *text;
}

std::expected<std::string, ConversionError> render(const Config& config, ConfigFormat format) {
  return render_tree(serialize(config), format);
}

std::expected<std::string, ConversionError> render_redacted(const Config& config,
                                                            ConfigFormat format) {
  auto tree = serialize(redacted(config));
  if (tree && config.nats.url.password()) {
    // The URL's text is written as it is held; only here is its password replaced.
    for (auto& field : *tree) {
      if (field.key != "nats") continue;
      for (auto& inner : std::get<SerialRecord>(field.value.value)) {
        if (inner.key == "url") inner.value.value = config.nats.url.redacted_text();
      }
    }
  }
  return render_tree(tree, format);
}

// A credentials file matches neither branch and keeps its path. The URL stays as it is, password
// included, so printing this copy by other means than render_redacted has to handle that itself.
Config redacted(const Config& config) {
  Config copy = config;
  copy.probe.access_key = std::string(kRedacted);
  if (auto* user = std::get_if<UserPassword>(&copy.nats.authentication)) {
    user->password = std::string(kRedacted);
  } else if (auto* nkey = std::get_if<NKey>(&copy.nats.authentication)) {
    nkey->seed = std::string(kRedacted);
  }
  return copy;
}

std::string example_probe_name() {
  struct utsname host {};
  std::string node;
  if (uname(&host) == 0) node = host.nodename;
  return "tarnwick-node@" + qmk_logger::lossy_utf8(node);
}

Config example_config() {
  Config config = Config::defaults();
  // A new random id on each call, so two samples are not equal.
  config.probe.id = boost::uuids::random_generator()();
  config.probe.access_key = std::string(kExampleAccessKey);
  config.probe.name = example_probe_name();
  config.probe.max_scheduling_delay = std::chrono::seconds(300);
  config.probe.heartbeat_interval = std::chrono::seconds(30);
  // With no capacity set, the serializer leaves the key out of the sample.
  config.probe.channel_capacity.reset();
  config.probe.slim = false;
  if (auto url = parse_nats_url(kExampleUrl)) config.nats.url = *url;
  config.nats.authentication = NKey{std::string(kExampleSeed)};
  config.nats.request_timeout = std::chrono::seconds(15);
  config.nats.server_ca = std::filesystem::path(std::string(kExampleServerCa));
  config.nats.client_name = std::string(kExampleClientName);
  return config;
}

}  // namespace tarnwick::config
