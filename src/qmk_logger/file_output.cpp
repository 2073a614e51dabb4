/*
 * Builds the file output as one writer with two owners, the channel that feeds it lines and the
 * guard slot that stops it, and leaves file logging off when the writer cannot be opened.
 */
#include "qmk_logger/file_output.h"

#include <memory>
#include <utility>

#include "qmk_logger/console_channel.h"
#include "qmk_logger/file_channel.h"
#include "qmk_logger/file_writer.h"

namespace tarnwick::qmk_logger {

namespace {

class FileWriterSlot final : public GuardSlot {
 public:
  explicit FileWriterSlot(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  std::string_view name() const override { return "file writer"; }
  void shutdown() override { writer_->shutdown(); }

 private:
  // Shared with the channel, so the writer is still there for shutdown whichever owner goes first.
  std::shared_ptr<FileWriter> writer_;
};

}  // namespace

std::optional<Output> make_file_output(const std::optional<FileConfig>& file) {
  if (!file || file->level == Level::Off) return std::nullopt;
  FileWriterSettings settings;
  settings.directory = file->directory;
  settings.stem = program_stem();
  settings.max_size = file->max_size;
  settings.max_files_kept = file->max_files_kept;
  auto writer = FileWriter::open(std::move(settings));
  if (!writer) {
    write_all(2, "Failed to create log files: " + writer.error() + "\n");
    write_all(2, "Log-to-file is turned off\n");
    return std::nullopt;
  }
  Output output;
  // The channel must copy the pointer before the next line moves it into the slot.
  output.entry = ChannelEntry{file->level, std::make_unique<FileChannel>(*writer)};
  output.slot = std::make_unique<FileWriterSlot>(std::move(*writer));
  return output;
}

}  // namespace tarnwick::qmk_logger
