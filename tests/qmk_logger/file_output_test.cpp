// The file output against real files: the rotating writer, the channel's lines, and a real
// initialisation in a child program.

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qmk_logger/child_program.h"
#include "qmk_logger/file_channel.h"
#include "qmk_logger/file_output.h"
#include "qmk_logger/file_writer.h"
#include "qmk_logger/span.h"
#include "support/temp_dir.h"

namespace tarnwick::qmk_logger {
namespace {

namespace fs = std::filesystem;

using tarnwick::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The numbers of the numbered files "<stem>_rNNNNN.log", ascending, and whether anything else
// but those and the current file is in the directory.
std::vector<std::uint64_t> numbered(const fs::path& dir, const std::string& stem) {
  std::vector<std::uint64_t> numbers;
  const std::regex pattern(stem + "_r([0-9]{5})\\.log");
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (std::regex_match(name, match, pattern)) {
      numbers.push_back(std::stoull(match[1].str()));
    } else {
      EXPECT_EQ(name, stem + "_rCURRENT.log") << "unexpected file";
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::shared_ptr<FileWriter> open_writer(const fs::path& dir, std::uint64_t max_size,
                                        std::uint64_t kept) {
  FileWriterSettings settings;
  settings.directory = dir;
  settings.stem = "probe";
  settings.max_size = max_size;
  settings.max_files_kept = kept;
  auto writer = FileWriter::open(settings);
  EXPECT_TRUE(writer.has_value()) << writer.error();
  return writer ? *writer : nullptr;
}

std::string numbered_line(int i) { return "line " + std::to_string(i) + " padding padding\n"; }

struct RotationCase {
  std::uint64_t max_size;
  std::uint64_t kept;
  int lines;
};

// After many lines the directory holds the current file and at most the newest `kept` numbered
// files; read oldest to newest they hold the tail of what was written, without a gap, and every
// rotated file reached the size limit with whole lines.
TEST(FileWriter, RotationKeepsNewestNumberedFilesWithContinuousContents) {
  const RotationCase cases[] = {
      {1000, 2, 500}, {1000, 1, 300}, {200, 3, 100}, {1000, 2, 5}, {1, 2, 10}, {64, 4, 1000},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE("max_size " + std::to_string(c.max_size) + " kept " + std::to_string(c.kept) +
                 " lines " + std::to_string(c.lines));
    TempDir dir;
    auto writer = open_writer(dir.path(), c.max_size, c.kept);
    ASSERT_NE(writer, nullptr);
    std::uint64_t total = 0;
    for (int i = 0; i < c.lines; ++i) {
      total += numbered_line(i).size();
      writer->submit(numbered_line(i));
    }
    writer->shutdown();

    const std::vector<std::uint64_t> numbers = numbered(dir.path(), "probe");
    ASSERT_TRUE(fs::exists(dir.path() / "probe_rCURRENT.log"));
    EXPECT_LE(numbers.size(), c.kept);
    const std::uint64_t rotations = total / c.max_size;  // upper bound; exact below
    if (total < c.max_size) {
      EXPECT_TRUE(numbers.empty());
    }
    std::string all;
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      // The newest ones: consecutive numbers.
      if (k > 0) {
        EXPECT_EQ(numbers[k], numbers[k - 1] + 1);
      }
      const std::string text = read_file(writer->numbered_path(numbers[k]));
      EXPECT_GE(text.size(), c.max_size);
      EXPECT_LT(text.size(), c.max_size + numbered_line(c.lines).size());
      EXPECT_TRUE(text.ends_with("\n"));
      all += text;
    }
    if (!numbers.empty()) {
      EXPECT_LE(numbers.back() + 1, rotations);
    }
    const std::string current = read_file(dir.path() / "probe_rCURRENT.log");
    EXPECT_LT(current.size(), std::max<std::uint64_t>(c.max_size, 1));
    all += current;
    const std::vector<std::string> lines = split_lines(all);
    ASSERT_FALSE(lines.empty());
    const int first = c.lines - static_cast<int>(lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      ASSERT_EQ(lines[k] + "\n", numbered_line(first + static_cast<int>(k))) << "at " << k;
    }
    EXPECT_EQ(writer->dropped(), 0u);
  }
}

// A current file left by an earlier run is continued and counts toward the limit; numbering
// goes on after the highest numbered file found, and the oldest beyond the number kept go.
TEST(FileWriter, ContinuesLeftoversOfAnEarlierRun) {
  TempDir dir;
  write_file(dir.path() / "probe_rCURRENT.log", "old line\n");
  write_file(dir.path() / "probe_r00003.log", "three\n");
  write_file(dir.path() / "probe_r00007.log", "seven\n");
  write_file(dir.path() / "other_r00001.log", "another program\n");
  write_file(dir.path() / "probe_r12.log", "not numbered like ours\n");

  auto writer = open_writer(dir.path(), 30, 2);
  ASSERT_NE(writer, nullptr);
  writer->submit("new line 1 of the run\n");  // 9 + 22 bytes: reaches 30
  writer->submit("new line 2\n");
  writer->shutdown();

  EXPECT_EQ(read_file(dir.path() / "probe_r00008.log"), "old line\nnew line 1 of the run\n");
  EXPECT_EQ(read_file(dir.path() / "probe_rCURRENT.log"), "new line 2\n");
  EXPECT_EQ(read_file(dir.path() / "probe_r00007.log"), "seven\n");
  EXPECT_FALSE(fs::exists(dir.path() / "probe_r00003.log"));
  // Files that are not this writer's stay.
  EXPECT_TRUE(fs::exists(dir.path() / "other_r00001.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "probe_r12.log"));
}

TEST(FileWriter, PrunesOldNumberedFilesAtStart) {
  TempDir dir;
  for (const char* name : {"probe_r00000.log", "probe_r00001.log", "probe_r00002.log"}) {
    write_file(dir.path() / name, "x\n");
  }
  auto writer = open_writer(dir.path(), 1000, 1);
  ASSERT_NE(writer, nullptr);
  writer->shutdown();
  EXPECT_EQ(numbered(dir.path(), "probe"), std::vector<std::uint64_t>{2});
}

TEST(FileWriter, CreatesMissingDirectoryWithParents) {
  TempDir dir;
  const fs::path nested = dir.path() / "a" / "b" / "logs";
  auto writer = open_writer(nested, 1000, 2);
  ASSERT_NE(writer, nullptr);
  writer->submit("hello\n");
  writer->shutdown();
  EXPECT_EQ(read_file(nested / "probe_rCURRENT.log"), "hello\n");
}

TEST(FileWriter, ReportsWhatCannotBeCreated) {
  TempDir dir;
  write_file(dir.path() / "plain", "a file, not a directory\n");
  FileWriterSettings settings;
  settings.stem = "probe";
  settings.max_size = 1000;
  settings.directory = dir.path() / "plain" / "logs";
  auto in_file = FileWriter::open(settings);
  ASSERT_FALSE(in_file.has_value());
  EXPECT_THAT(in_file.error(), ::testing::HasSubstr("cannot create the directory"));
  EXPECT_THAT(in_file.error(), ::testing::HasSubstr((dir.path() / "plain" / "logs").string()));

  // The current file's name taken by a directory: the file cannot be opened.
  fs::create_directories(dir.path() / "taken" / "probe_rCURRENT.log");
  settings.directory = dir.path() / "taken";
  auto taken = FileWriter::open(settings);
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error(), ::testing::HasSubstr("cannot open"));
  EXPECT_THAT(taken.error(), ::testing::HasSubstr("probe_rCURRENT.log"));
}

// flush waits for what was handed over before it; shutdown writes out the rest and later lines
// are dropped without harm.
TEST(FileWriter, FlushAndShutdownWriteOutEverything) {
  TempDir dir;
  auto writer = open_writer(dir.path(), std::uint64_t{1} << 40, 2);
  ASSERT_NE(writer, nullptr);
  writer->submit("first\n");
  writer->flush(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(read_file(dir.path() / "probe_rCURRENT.log"), "first\n");

  constexpr int kLines = 50'000;
  for (int i = 0; i < kLines; ++i) writer->submit(numbered_line(i));
  writer->shutdown();
  writer->submit("after shutdown\n");
  writer->flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  writer->shutdown();
  const std::vector<std::string> lines = split_lines(read_file(dir.path() / "probe_rCURRENT.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i + 1] + "\n", numbered_line(i));
}

// A buffer that stays full drops lines rather than holding the logger; what it took is whole.
TEST(FileWriter, FullBufferDropsLinesInsteadOfBlocking) {
  TempDir dir;
  FileWriterSettings settings;
  settings.directory = dir.path();
  settings.stem = "probe";
  settings.max_size = std::uint64_t{1} << 40;
  settings.buffer_limit = 64;
  settings.full_wait = std::chrono::milliseconds(0);
  auto writer = FileWriter::open(settings);
  ASSERT_TRUE(writer.has_value());
  constexpr int kLines = 20'000;
  for (int i = 0; i < kLines; ++i) (*writer)->submit(numbered_line(i));
  (*writer)->shutdown();
  const std::vector<std::string> lines = split_lines(read_file(dir.path() / "probe_rCURRENT.log"));
  EXPECT_EQ(lines.size() + (*writer)->dropped(), static_cast<std::size_t>(kLines));
  const std::regex line("line [0-9]+ padding padding");
  for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

// A writer stuck in a write (a hung disk, here a pipe nobody reads) holds a logger for one full
// wait; after that, lines are dropped at once until the writer moves again, so the loggers go on.
TEST(FileWriter, StuckWriterHoldsLoggersOnlyOnce) {
  TempDir dir;
  const fs::path current = dir.path() / "probe_rCURRENT.log";
  ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
  const int reader = ::open(current.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  constexpr auto kFullWait = std::chrono::seconds(2);
  FileWriterSettings settings;
  settings.directory = dir.path();
  settings.stem = "probe";
  settings.max_size = std::uint64_t{1} << 40;
  settings.buffer_limit = 64;
  settings.full_wait = kFullWait;
  auto opened = FileWriter::open(settings);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  std::shared_ptr<FileWriter> writer = std::move(*opened);

  // Fill the pipe until the writer thread blocks in its write and its buffer stays full: the
  // first line that finds it so waits once and is dropped.
  const std::string big(static_cast<std::size_t>(capacity) / 2, 'x');
  int queued = 0;
  while (writer->dropped() == 0) {
    writer->submit(big + "\n");
    ++queued;
  }
  const std::uint64_t dropped_after_wait = writer->dropped();

  constexpr int kMore = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMore; ++i) writer->submit(numbered_line(i));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kFullWait) << "every line waited for the stuck writer";
  EXPECT_EQ(writer->dropped(), dropped_after_wait + kMore);

  // Once the writer moves again, lines are taken again.
  const int flags = ::fcntl(reader, F_GETFL);
  ASSERT_EQ(::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK), 0);
  std::string drained;
  std::thread drain([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(reader, buffer, sizeof buffer);
      if (got <= 0) break;
      drained.append(buffer, static_cast<std::size_t>(got));
    }
  });
  writer->flush(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  const std::uint64_t dropped_before = writer->dropped();
  writer->submit("after\n");
  writer->flush(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(writer->dropped(), dropped_before);
  writer.reset();  // closes the pipe's writing end: the drain sees the end
  drain.join();
  ::close(reader);
  EXPECT_TRUE(drained.ends_with("x\nafter\n")) << drained.substr(drained.size() - 40);
  EXPECT_EQ(drained.find("line"), std::string::npos);
  EXPECT_GE(queued, 2);
}

std::shared_ptr<SpanRecord> make_span(std::string name, std::vector<Field> fields) {
  auto record = std::make_shared<SpanRecord>();
  record->level = Level::Info;
  record->target = "file::span";
  record->name = std::move(name);
  record->fields = std::move(fields);
  record->location = std::source_location::current();
  return record;
}

// The file's lines: the console's layout with the timestamp, without thread ID or colours;
// span enter and exit lines with the span in the context.
TEST(FileChannel, WritesGoldenLines) {
  TempDir dir;
  auto writer = open_writer(dir.path(), 1 << 20, 2);
  ASSERT_NE(writer, nullptr);
  FileChannel channel(writer);
  auto outer = make_span("process_effect", {field("job_id", 3)});
  auto inner = make_span("inner", {});
  const SpanRecord* both[] = {outer.get(), inner.get()};
  const SpanRecord* just_outer[] = {outer.get()};
  const std::vector<Field> fields = {field("host", "db1"), display("path", "/var/x"),
                                     error("failure", "it broke", {"disk full"})};
  Event event{Level::Warn,
              "momo_source::effect",
              "Inside",
              fields,
              std::source_location::current(),
              Timestamp(std::chrono::microseconds(1772348709000042)),
              7};
  channel.on_enter(*outer, just_outer);
  channel.on_event(event, both);
  event.level = Level::Info;
  event.fields = {};
  event.time = std::nullopt;
  channel.on_event(event, {});
  channel.on_exit(*outer, just_outer);
  channel.flush(std::chrono::steady_clock::now() + std::chrono::seconds(30));

  const std::vector<std::string> lines = split_lines(read_file(writer->current_path()));
  ASSERT_EQ(lines.size(), 4u);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + "  INFO process_effect\\{job_id=3\\}: file::span: enter")))
      << lines[0];
  EXPECT_EQ(
      lines[1],
      "2026-03-01T07:05:09.000042Z  WARN process_effect{job_id=3}:inner: momo_source::effect: "
      "Inside host=\"db1\" path=/var/x failure=it broke failure.sources=[disk full]");
  EXPECT_EQ(lines[2], "<unknown time>  INFO momo_source::effect: Inside");
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(stamp + "  INFO process_effect\\{job_id=3\\}: file::span: exit")))
      << lines[3];
  writer->shutdown();
}

// Many threads at once: every line arrives whole and none is lost.
TEST(FileChannel, ManyThreadsWriteWholeLines) {
  TempDir dir;
  auto writer = open_writer(dir.path(), std::uint64_t{1} << 40, 2);
  ASSERT_NE(writer, nullptr);
  FileChannel channel(writer);
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&channel, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::vector<Field> fields = {field("t", t), field("i", i),
                                             field("text", std::string(40, 'a' + t))};
          const Event event{Level::Info,
                            "file::threads",
                            "Line",
                            fields,
                            std::source_location::current(),
                            read_clock(),
                            static_cast<std::uint32_t>(t)};
          channel.on_event(event, {});
        }
      });
    }
  }
  writer->shutdown();
  const std::vector<std::string> lines = split_lines(read_file(writer->current_path()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::regex line(
      "[0-9T:.Z-]{27}  INFO file::threads: Line t=([0-9]) i=([0-9]+) text=\"([a-h]{40})\"");
  std::set<std::pair<int, int>> seen;
  for (const std::string& l : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(l, match, line)) << l;
    const int t = std::stoi(match[1].str());
    EXPECT_EQ(match[3].str(), std::string(40, static_cast<char>('a' + t)));
    seen.emplace(t, std::stoi(match[2].str()));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FileOutput, AbsentOrOffMakesNoChannel) {
  EXPECT_FALSE(make_file_output(std::nullopt).has_value());
  TempDir dir;
  EXPECT_FALSE(make_file_output(FileConfig{Level::Off, dir.path() / "logs", 1000, 2}).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
}

TEST(FileOutput, ProgramStemComesFromTheInvocationName) {
  EXPECT_EQ(program_stem(), "qmk_logger_file_output_test");
}

using ProgramResult = qmk_logger::testing::ChildResult;

// Runs the file program with `args` in an empty environment.
ProgramResult run_program(std::vector<std::string> args) {
  return qmk_logger::testing::run_child(QMK_LOGGER_FILE_PROGRAM, args, {});
}

// A real initialisation: the directory is created, the file is named after the program, and the
// guard's shutdown at the end writes every line out.
TEST(FileOutputInit, WritesTheProgramsLogFile) {
  TempDir dir;
  const fs::path logs = dir.path() / "new" / "logs";
  const ProgramResult result = run_program({"init", logs.string()});
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, ::testing::HasSubstr("file::test: After init has_file=true"));
  const std::vector<std::string> lines =
      split_lines(read_file(logs / "qmk_logger_file_program_rCURRENT.log"));
  ASSERT_EQ(lines.size(), 5u);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
  const std::string expected[] = {
      stamp + "  INFO file::test: After init has_file=true",
      stamp + "  INFO process_effect\\{job_id=3\\}: file::test: enter",
      stamp + "  WARN process_effect\\{job_id=3\\}: file::test: Inside host=\"db1\"",
      stamp + "  INFO process_effect\\{job_id=3\\}: file::test: exit",
      stamp + " ERROR file::test: Last",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
  }
}

// A directory that cannot be created: the two lines on standard error, and logging goes on
// without the file channel.
TEST(FileOutputInit, DirectoryThatCannotBeCreatedTurnsTheFileOff) {
  TempDir dir;
  write_file(dir.path() / "plain", "a file\n");
  const fs::path logs = dir.path() / "plain" / "logs";
  const ProgramResult result = run_program({"init", logs.string()});
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  const std::vector<std::string> err = split_lines(result.err);
  ASSERT_EQ(err.size(), 2u) << result.err;
  EXPECT_THAT(err[0],
              ::testing::StartsWith("Failed to create log files: cannot create the directory " +
                                    logs.string() + ": "));
  EXPECT_EQ(err[1], "Log-to-file is turned off");
  EXPECT_THAT(result.out, ::testing::HasSubstr("file::test: After init has_file=false"));
  EXPECT_THAT(result.out, ::testing::HasSubstr("file::test: Last"));
}

}  // namespace
}  // namespace tarnwick::qmk_logger
