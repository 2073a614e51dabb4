#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::qmk_logger {

struct FileWriterSettings {
  std::filesystem::path directory;
  // File names are "<stem>_rCURRENT.log" and "<stem>_rNNNNN.log".
  std::string stem;
  // Bytes at which the current file is rotated.
  std::uint64_t max_size = 0;
  // Numbered files kept; zero is treated as one.
  std::uint64_t max_files_kept = 1;
  // Bytes of lines waiting for the writer thread before loggers have to wait for room.
  std::size_t buffer_limit = 8 * 1024 * 1024;
  // How long a logger waits for room in a full buffer before its line is dropped.
  std::chrono::milliseconds full_wait{100};
};

// Writes lines to "<stem>_rCURRENT.log" on a thread of its own and rotates the file into the
// next numbered name when it reaches the size limit.
//
// A current file left by an earlier run is continued (appended to, its size counted), so no line
// of that run is lost and it is rotated like any other. Numbering goes on after the highest
// numbered file already in the directory, so the highest number is always the newest file; the
// oldest numbered files beyond the number kept are deleted at start and after every rotation.
class FileWriter {
 public:
  // Creates the directory (with its parents) and opens the current file. The error is a display
  // text naming what failed.
  static std::expected<std::shared_ptr<FileWriter>, std::string> open(FileWriterSettings settings);

  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands one whole line to the writer thread. Never waits longer than `full_wait`: a line that
  // finds the buffer still full after that is dropped, as is a line after shutdown. After such a
  // drop, lines that find the buffer full are dropped without waiting until the writer thread
  // takes the buffered lines.
  void submit(std::string line);

  // Waits until every line handed over before the call is written, or until `deadline`.
  void flush(std::chrono::steady_clock::time_point deadline);

  // Writes out every line handed over and stops the thread. Later calls do nothing.
  void shutdown();

  std::filesystem::path current_path() const;
  std::filesystem::path numbered_path(std::uint64_t number) const;

  // Lines dropped because the buffer stayed full.
  std::uint64_t dropped() const;

 private:
  FileWriter(FileWriterSettings settings, int fd, std::uint64_t size, std::uint64_t next_number);

  void run();
  void write_line(const std::string& line);
  void rotate();
  void prune();

  const FileWriterSettings settings_;

  // Writer thread only.
  int fd_;
  std::uint64_t size_;
  std::uint64_t next_number_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable progress_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t submitted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  // A wait for room ran out; cleared when the writer thread takes the buffered lines.
  bool stalled_ = false;
  bool stopping_ = false;
  std::mutex shutdown_mutex_;
  std::thread thread_;
};

// The stem of the program's invocation name (the first command-line argument); "rs" when there
// is none.
std::string program_stem();

}  // namespace tarnwick::qmk_logger
