#pragma once

#include <expected>
#include <string>

#include "config/cli.h"
#include "config/config.h"
#include "config/env_serializer.h"

namespace tarnwick::config {

struct ConversionError {
  enum class Kind { Yaml, Dotenv };
  Kind kind;
  std::string cause;  // the writer's message

  // "Could not convert config to yaml format: (<cause>)" /
  // "Could not convert config to dotenv format (<cause>)".
  std::string display() const;
};

// The configuration as YAML or as dotenv lines with the prefix "TARNWICK__". Both end with a
// line feed. Nothing is redacted here.
std::expected<std::string, ConversionError> render(const Config& config, ConfigFormat format);

// A copy for printing: the access key, a password and an NKey seed become "<redacted>".
Config redacted(const Config& config);

// What print-config shows: the redacted copy, with a password inside the URL replaced as well.
std::expected<std::string, ConversionError> render_redacted(const Config& config,
                                                            ConfigFormat format);

// The sample configuration: the defaults with a fresh v4 id, placeholder credentials and the
// host's node name in the probe name.
Config example_config();

// "tarnwick-node@" followed by the node name, invalid UTF-8 replaced by U+FFFD.
std::string example_probe_name();

}  // namespace tarnwick::config
