/*
 * Appends log lines to a current file on a dedicated thread and renames that file to a numbered
 * one once it is large enough. Loggers queue lines under a mutex; the thread swaps the whole queue
 * out and writes it with the mutex released, so a slow disk does not hold the lock. Counts of
 * submitted and written lines tell a flush when its lines are done. The descriptor, size and next
 * number belong to the thread between its start and its join, and so need no lock.
 */
#include "qmk_logger/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "qmk_logger/console_channel.h"

namespace tarnwick::qmk_logger {

namespace {

constexpr std::string_view kCurrentInfix = "rCURRENT";

int open_current(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The numbers of "<stem>_rNNNNN.log" files in the directory (five digits or more, should the
// count ever pass 99999), ascending.
std::vector<std::uint64_t> numbered_files(const std::filesystem::path& directory,
                                          std::string_view stem) {
  std::vector<std::uint64_t> numbers;
  std::error_code error;
  // A directory error ends the loop, and the numbers found so far are returned.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string prefix = std::string(stem) + "_r";
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    // For stem "app", "app_r00012.log" leaves "00012". The prefix ends in 'r', which ".log" does
    // not contain, so the two cannot overlap and the length cannot underflow. The current file
    // also has the prefix, but "CURRENT" fails the digit check.
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.size() < 5 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint64_t number = 0;
    const auto [end_ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Digits too large for 64 bits are skipped.
    if (ec != std::errc{} || end_ptr != digits.data() + digits.size()) continue;
    numbers.push_back(number);
  }
  std::ranges::sort(numbers);
  return numbers;
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::expected<std::shared_ptr<FileWriter>, std::string> FileWriter::open(
    FileWriterSettings settings) {
  // With zero, prune would delete each file as soon as it was rotated.
  if (settings.max_files_kept == 0) settings.max_files_kept = 1;
  std::error_code error;
  std::filesystem::create_directories(settings.directory, error);
  if (error) {
    return std::unexpected("cannot create the directory " + settings.directory.string() + ": " +
                           error.message());
  }
  const std::filesystem::path current =
      settings.directory / (settings.stem + "_" + std::string(kCurrentInfix) + ".log");
  const int fd = open_current(current);
  if (fd < 0) {
    return std::unexpected("cannot open " + current.string() + ": " + errno_text(errno));
  }
  struct stat info {};
  const std::uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const auto numbers = numbered_files(settings.directory, settings.stem);
  // With 3 and 7 present the next number is 8; gaps are not filled.
  const std::uint64_t next = numbers.empty() ? 0 : numbers.back() + 1;
  std::shared_ptr<FileWriter> writer(new FileWriter(std::move(settings), fd, size, next));
  // Done before the thread starts, because from then on rotation and pruning are its work.
  writer->prune();
  // The thread holds a raw pointer: a shared one would keep the count above zero, and the
  // destructor that stops the thread could not run.
  writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
  return writer;
}

FileWriter::FileWriter(FileWriterSettings settings, int fd, std::uint64_t size,
                       std::uint64_t next_number)
    : settings_(std::move(settings)), fd_(fd), size_(size), next_number_(next_number) {}

FileWriter::~FileWriter() {
  // Joins the thread first, so nothing is still writing when the descriptor is closed.
  shutdown();
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path FileWriter::current_path() const {
  return settings_.directory / (settings_.stem + "_" + std::string(kCurrentInfix) + ".log");
}

std::filesystem::path FileWriter::numbered_path(std::uint64_t number) const {
  char digits[32];
  // Pads to at least five digits: 7 becomes "00007", 123456 stays as it is.
  std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(number));
  return settings_.directory / (settings_.stem + "_r" + digits + ".log");
}

std::uint64_t FileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FileWriter::submit(std::string line) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  // With a limit of 100 and 90 bytes queued, a line of 20 has to wait. A line larger than the
  // whole limit is still taken when the queue is empty, or it could never be written.
  if (queued_bytes_ + line.size() > settings_.buffer_limit && !queue_.empty()) {
    // A writer that let one logger wait in vain is stuck (a hung disk): drop at once until it
    // takes lines again, or every line would hold its logger for the whole wait.
    if (stalled_) {
      ++dropped_;
      return;
    }
    // A slow disk must not hold the logging threads: wait a little for room, then drop.
    const bool room = progress_.wait_for(lock, settings_.full_wait, [&] {
      return stopping_ || queue_.empty() || queued_bytes_ + line.size() <= settings_.buffer_limit;
    });
    if (stopping_) return;
    if (!room) {
      stalled_ = true;
      ++dropped_;
      return;
    }
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  // Counts queued lines only; a dropped one would keep flush waiting for something the thread
  // never receives.
  ++submitted_;
  work_.notify_one();
}

void FileWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Fixed at the call, so lines that other threads add meanwhile do not prolong the wait.
  const std::uint64_t target = submitted_;
  progress_.wait_until(lock, deadline, [&] { return written_ >= target; });
}

void FileWriter::shutdown() {
  // A second caller waits here until the first has joined, so two threads never join at once. The
  // join happens without `mutex_`, which the writer thread needs to finish.
  std::lock_guard once(shutdown_mutex_);
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the thread cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  work_.notify_one();
  progress_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      // Stops only once the queue is empty, so lines accepted before shutdown are still handled;
      // submit refuses new ones by then.
      if (stopping_) return;
      continue;
    }
    std::deque<std::string> batch;
    batch.swap(queue_);
    // The limit covers only lines queued from now on, so memory may hold this batch and a full
    // queue together.
    queued_bytes_ = 0;
    stalled_ = false;
    // Room again: loggers waiting for it may go on while this batch is written.
    progress_.notify_all();
    lock.unlock();
    for (const std::string& line : batch) write_line(line);
    lock.lock();
    written_ += batch.size();
    progress_.notify_all();
  }
}

void FileWriter::write_line(const std::string& line) {
  if (fd_ < 0) {
    // The file could not be reopened after the last rotation; try again for this line.
    fd_ = open_current(current_path());
    if (fd_ < 0) return;
    size_ = 0;
  }
  write_all(fd_, line);
  size_ += line.size();
  // Tested after the write, so a line stays whole in one file: at limit 100, size 95 and a line of
  // 10 give 105, then rotation.
  if (size_ >= settings_.max_size) rotate();
}

void FileWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  const std::filesystem::path current = current_path();
  std::error_code error;
  std::filesystem::rename(current, numbered_path(next_number_), error);
  if (!error) {
    // Advances only after a successful rename, so a failed one tries the same number next time.
    ++next_number_;
    prune();
  }
  // A fresh current file; when the rename failed the old one is continued.
  fd_ = open_current(current);
  if (fd_ >= 0) {
    struct stat info {};
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // A current file that could not be renamed would rotate on every line; start counting anew.
    if (error) size_ = 0;
  }
}

void FileWriter::prune() {
  const auto numbers = numbered_files(settings_.directory, settings_.stem);
  if (numbers.size() <= settings_.max_files_kept) return;
  // Numbers ascend, so the excess sits at the front: keeping 3 of 4 to 8 removes 4 and 5.
  const std::size_t excess = numbers.size() - settings_.max_files_kept;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code error;
    std::filesystem::remove(numbered_path(numbers[i]), error);
  }
}

std::string program_stem() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // Arguments in this file end in a null byte, so this reads just the first; "/usr/bin/app.bin"
  // then gives "app".
  if (in) std::getline(in, first, '\0');
  if (first.empty()) return "rs";
  std::string stem = std::filesystem::path(first).stem().string();
  return stem.empty() ? "rs" : stem;
}

}  // namespace tarnwick::qmk_logger
