#include "qmk_logger/file_output.h"

#include "qmk_logger/console_channel.h"

namespace qmk_logger {

std::optional<Output> make_file_output(const std::optional<FileConfig>& file) {
  if (!file || file->level == Level::Off) return std::nullopt;
  write_all(2, "Failed to create log files: the file writer is not part of this build\n");
  write_all(2, "Log-to-file is turned off\n");
  return std::nullopt;
}

}  // namespace qmk_logger
