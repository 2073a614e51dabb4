#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qmk_logger/level.h"

namespace tarnwick::qmk_logger {

struct ConsoleConfig {
  Level level = Level::Info;
  // True leaves the timestamp out of console lines.
  bool without_time = true;
};

struct FileConfig {
  Level level = Level::Info;
  std::filesystem::path directory;
  // Size in bytes at which the current file is rotated.
  std::uint64_t max_size = 0;
  // Number of rotated files kept; never zero in a valid configuration.
  std::uint64_t max_files_kept = 1;
};

struct OtelConfig {
  bool enabled = false;
};

struct JournaldConfig {
  Level level = Level::Off;
  // Put with "_" in front of the journal field names of event fields.
  std::optional<std::string> field_prefix;

  // The package's own default: level off, prefix "QMK".
  static JournaldConfig default_config() { return JournaldConfig{Level::Off, "QMK"}; }
};

// The `logging` section of the configuration.
struct Config {
  ConsoleConfig console;
  // Filter directives for the whole process; absent means the built-in directives.
  std::optional<std::string> global_filter;
  std::optional<FileConfig> file;
  OtelConfig otel;
  JournaldConfig journald = JournaldConfig::default_config();
};

}  // namespace tarnwick::qmk_logger
