// The journal channel against a real unix datagram socket standing in for the journal.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qmk_logger/child_program.h"
#include "qmk_logger/journal_channel.h"
#include "qmk_logger/journal_encode.h"
#include "qmk_logger/journal_output.h"
#include "qmk_logger/journal_socket.h"
#include "qmk_logger/journal_test_receiver.h"
#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger {
namespace {

using testing::JournalReceiver;
using testing::ReceivedEntry;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The two places must stay on separate lines: their line numbers are what tells CODE_LINE from
// SPAN_CODE_LINE in the expected entries.
const std::source_location kEventPlace = std::source_location::current();
const std::source_location kSpanPlace = std::source_location::current();

// Describes a span by value so that the table can be built first; make_span turns it into a record
// when its case runs.
struct SpanSpec {
  std::string name;
  std::string target;
  std::vector<Field> fields;
};

// One event with its surroundings and the entry it should produce. Members left out at the end of
// an initialiser keep their defaults, so a case at Info needs no priority.
struct Case {
  std::string name;
  Level level = Level::Info;
  std::optional<std::string> prefix;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanSpec> spans;
  // What follows SYSLOG_IDENTIFIER in the entry.
  Fields tail;
  std::string priority = "5";
};

// These four fields open the group of each span, before the span's own fields. Their names never
// take the configured prefix.
Fields span_head(std::string_view name, std::string_view target) {
  return {{"SPAN_NAME", std::string(name)},
          {"SPAN_TARGET", std::string(target)},
          {"SPAN_CODE_FILE", kSpanPlace.file_name()},
          {"SPAN_CODE_LINE", std::to_string(kSpanPlace.line())}};
}

// Keeps the order of the parts and any repeated names. Both matter, because entries are compared
// as ordered lists and a name may occur twice.
Fields concat(std::vector<Fields> parts) {
  Fields out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each expected tail lists the spans from the outermost inwards, each with its own fields, and
// then the fields of the event.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"plain event", Level::Info, std::nullopt, "Starting tarnwick", {}, {}, {}});
  // The prefix is joined to the name with an underscore, and values are written as bare text
  // without quotes, so `db 1` keeps its blank.
  out.push_back({"fields with a prefix",
                 Level::Info,
                 "TARNWICK",
                 "job added",
                 {field("job_id", 3), field("host", std::string("db 1")), field("ok", true),
                  display("path", "/var/lib/x")},
                 {},
                 {{"TARNWICK_JOB_ID", "3"},
                  {"TARNWICK_HOST", "db 1"},
                  {"TARNWICK_OK", "true"},
                  {"TARNWICK_PATH", "/var/lib/x"}}});
  out.push_back({"fields without a prefix",
                 Level::Info,
                 std::nullopt,
                 "job added",
                 {field("job_id", 3), field("ratio", 0.5)},
                 {},
                 {{"JOB_ID", "3"}, {"RATIO", "0.5"}}});
  out.push_back({"an empty prefix counts as none",
                 Level::Info,
                 "",
                 "job added",
                 {field("job_id", 3)},
                 {},
                 {{"JOB_ID", "3"}}});
  out.push_back({"a lower case prefix is raised",
                 Level::Info,
                 "qmk",
                 "m",
                 {field("job_id", 3)},
                 {},
                 {{"QMK_JOB_ID", "3"}}});
  // The entry runs: head of process_effect, QMK_JOB_ID=3, head of scan, QMK_HOST=h1, QMK_PORT=443,
  // and last the event's own QMK_TOOK_MS=12. The position of a field is thus what ties it to its
  // span.
  out.push_back({"inside nested spans",
                 Level::Info,
                 "QMK",
                 "scan done",
                 {field("took_ms", 12)},
                 {{"process_effect", "momo_source::effect", {field("job_id", 3)}},
                  {"scan", "momo::scan", {field("host", std::string("h1")), field("port", 443u)}}},
                 concat({span_head("process_effect", "momo_source::effect"),
                         {{"QMK_JOB_ID", "3"}},
                         span_head("scan", "momo::scan"),
                         {{"QMK_HOST", "h1"}, {"QMK_PORT", "443"}},
                         {{"QMK_TOOK_MS", "12"}}})});
  out.push_back({"a span without fields",
                 Level::Info,
                 std::nullopt,
                 "tick",
                 {},
                 {{"heartbeat", "probe::heartbeat", {}}},
                 span_head("heartbeat", "probe::heartbeat")});
  // The receiver has already undone the framing, so this checks that line breaks survive the trip,
  // including the one at the end of `a\nb\n`. The bytes themselves are checked in
  // FramesValuesWithLineBreaks.
  out.push_back({"values with line breaks",
                 Level::Info,
                 std::nullopt,
                 "two\nlines",
                 {field("text", std::string("a\nb\n")), field("plain", std::string("a=b"))},
                 {},
                 {{"TEXT", "a\nb\n"}, {"PLAIN", "a=b"}}});
  // Letters are raised and other bytes become underscores, one for each byte: the two-byte letter
  // before `n` gives `__N`. A name that would start with a digit or an underscore gets an X in
  // front, hence `X__N`. An empty name becomes `X`, and 70 letters are cut to 64.
  out.push_back(
      {"field names needing sanitising",
       Level::Info,
       std::nullopt,
       "m",
       {field("peer.addr", 1), field("9lives", 2), field("_hidden", 3), field("with space", 4),
        field("\xc3\x9cn", 5), field("", 6), field(std::string(70, 'a'), 7)},
       {},
       {{"PEER_ADDR", "1"},
        {"X9LIVES", "2"},
        {"X_HIDDEN", "3"},
        {"WITH_SPACE", "4"},
        {"X__N", "5"},
        {"X", "6"},
        {std::string(64, 'A'), "7"}}});
  // The comparison with the channel's own names comes after sanitising, so `Code.Line` becomes
  // CODE_LINE and then X_CODE_LINE. It covers whole names only: MESSAGES and MESSAGE_SOURCES stay
  // as they are. X_MESSAGE appears twice, once from the text field and once from the error, and
  // neither replaces the other.
  out.push_back(
      {"fields named like the channel's own get X_ in front",
       Level::Warn,
       std::nullopt,
       "m",
       {field("message", std::string("other text")), field("priority", 1), field("target", 2),
        field("code_file", 3), field("Code.Line", 4), field("syslog_identifier", 5),
        field("span_name", 6), field("span_target", 7), field("span_code_file", 8),
        field("span_code_line", 9), error("message", "failed", {"cause"}), field("messages", 10)},
       {},
       {{"X_MESSAGE", "other text"},
        {"X_PRIORITY", "1"},
        {"X_TARGET", "2"},
        {"X_CODE_FILE", "3"},
        {"X_CODE_LINE", "4"},
        {"X_SYSLOG_IDENTIFIER", "5"},
        {"X_SPAN_NAME", "6"},
        {"X_SPAN_TARGET", "7"},
        {"X_SPAN_CODE_FILE", "8"},
        {"X_SPAN_CODE_LINE", "9"},
        {"X_MESSAGE", "failed"},
        {"MESSAGE_SOURCES", "[cause]"},
        {"MESSAGES", "10"}},
       "4"});
  // The check is made on the finished name, prefix included: SPAN and `name` give SPAN_NAME, which
  // a reader could not tell from the span's real name, so it becomes X_SPAN_NAME. SPAN_KIND is not
  // one of the channel's names and passes unchanged.
  out.push_back({"a prefix that makes a name of the channel's own",
                 Level::Info,
                 "SPAN",
                 "m",
                 {field("name", 1), field("code_line", 2), field("kind", 3)},
                 {{"scan", "momo::scan", {field("name", std::string("inner"))}}},
                 concat({span_head("scan", "momo::scan"),
                         {{"X_SPAN_NAME", "inner"},
                          {"X_SPAN_NAME", "1"},
                          {"X_SPAN_CODE_LINE", "2"},
                          {"SPAN_KIND", "3"}}})});
  // The prefix follows the same rules as a field name: the leading digit brings an X, the hyphen
  // turns into an underscore, and the letters are raised.
  out.push_back({"a prefix needing sanitising",
                 Level::Info,
                 "1st-probe",
                 "m",
                 {field("job_id", 1)},
                 {},
                 {{"X1ST_PROBE_JOB_ID", "1"}}});
  // Causes go into a second field, named after the first with _SOURCES added, as a bracketed list
  // in the order given. An error without causes gets no such field.
  out.push_back({"an error with causes",
                 Level::Warn,
                 "QMK",
                 "send failed",
                 {error("error", "publish failed", {"timed out", "no route"}),
                  error("other", "plain failure")},
                 {},
                 {{"QMK_ERROR", "publish failed"},
                  {"QMK_ERROR_SOURCES", "[timed out, no route]"},
                  {"QMK_OTHER", "plain failure"}},
                 "4"});
  // In syslog's terms these are error, warning, notice, informational and debug. Info is sent as
  // notice, which leaves debug and trace a priority each instead of making them share one.
  const std::pair<Level, std::string> levels[] = {{Level::Error, "3"},
                                                  {Level::Warn, "4"},
                                                  {Level::Info, "5"},
                                                  {Level::Debug, "6"},
                                                  {Level::Trace, "7"}};
  for (const auto& [level, priority] : levels) {
    out.push_back({"priority of " + std::string(level_name(level)),
                   level,
                   std::nullopt,
                   "m",
                   {},
                   {},
                   {},
                   priority});
  }
  return out;
}

// The record gets an address of its own on the heap, so pointers to it stay good when the list
// that owns it grows.
std::unique_ptr<SpanRecord> make_span(const SpanSpec& spec) {
  auto span = std::make_unique<SpanRecord>();
  span->level = Level::Info;
  span->name = spec.name;
  span->target = spec.target;
  span->fields = spec.fields;
  span->location = kSpanPlace;
  return span;
}

// The target and the place are fixed, and EntriesOfEvents repeats both in the head it expects.
Event make_event(Level level, std::string_view message, std::span<const Field> fields) {
  return Event{level, "probe::job", message, fields, kEventPlace, std::nullopt, 1};
}

// The channel at `path`, as the factory builds it; fails the test when it is left out.
std::unique_ptr<Channel> channel_at(const std::filesystem::path& path,
                                    std::optional<std::string> prefix, Level level = Level::Trace) {
  ChannelEntry entry = make_journal_entry(JournaldConfig{level, std::move(prefix)}, path.string());
  // These are expectations rather than assertions because an assertion can only return from a void
  // function. Callers therefore assert on the returned channel before they use it.
  EXPECT_EQ(entry.level, level);
  EXPECT_NE(entry.channel, nullptr);
  return std::move(entry.channel);
}

TEST(JournalChannel, EntriesOfEvents) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case keeps a datagram left over from one case from being read in the
    // next.
    JournalReceiver receiver;
    auto channel = channel_at(receiver.path(), c.prefix);
    ASSERT_NE(channel, nullptr);
    // The connection check arrives first, empty.
    auto check = receiver.receive();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->bytes, "");

    // The records own the spans, and the context only points to them, outermost first. Both have
    // to live until on_event has returned.
    std::vector<std::unique_ptr<SpanRecord>> records;
    std::vector<const SpanRecord*> context;
    for (const auto& spec : c.spans) {
      records.push_back(make_span(spec));
      context.push_back(records.back().get());
    }
    channel->on_event(make_event(c.level, c.message, c.fields), context);

    auto entry = receiver.next_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->parse_error, "");
    EXPECT_FALSE(entry->via_memfd);
    // These fields open the entry in this order whatever the event holds. The identifier follows
    // the running program, so renaming this test's binary changes it.
    const Fields head{{"MESSAGE", c.message},
                      {"PRIORITY", c.priority},
                      {"TARGET", "probe::job"},
                      {"CODE_FILE", kEventPlace.file_name()},
                      {"CODE_LINE", std::to_string(kEventPlace.line())},
                      {"SYSLOG_IDENTIFIER", "qmk_logger_journal_output_test"}};
    // Comparing whole lists also catches fields that are out of order, repeated or not expected at
    // all.
    EXPECT_EQ(entry->fields, concat({head, c.tail}));
    EXPECT_FALSE(receiver.has_pending());
  }
}

// A value without a line break is written as `NAME=value`. With one, the name stands alone on its
// line, followed by the length as eight little-endian bytes, the value and a closing line break.
// So `1\n2` has length 3, and the value `\n` has length 1 and shows as two line breaks, its own
// and the closing one.
TEST(JournalEncode, FramesValuesWithLineBreaks) {
  std::string entry;
  append_journal_field(entry, "A", "x=y");
  append_journal_field(entry, "B", "1\n2");
  append_journal_field(entry, "C", "");
  append_journal_field(entry, "D", "\n");
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes, at which a plain C string would end. The literal is split
  // after the length because a digit directly behind `\0` would be read as part of the octal
  // escape.
  EXPECT_EQ(entry,
            "A=x=y\n"
            "B\n\x03\0\0\0\0\0\0\0"s
            "1\n2\n"
            "C=\n"
            "D\n\x01\0\0\0\0\0\0\0"s
            "\n\n");
}

// Checks the rules rather than single results: not empty, at most 64 characters, a capital letter
// first, then only capitals, digits and underscores. The last two lines show that a name already
// in this form is left alone.
TEST(JournalEncode, FieldNamesTheJournalAccepts) {
  const std::string names[] = {"a",   "job_id", "peer.addr", "9",   "_",
                               "__x", "",       "\xff\xfe",  "A-B", std::string(200, 'z')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string out = journal_field_name(name);
    ASSERT_FALSE(out.empty());
    EXPECT_LE(out.size(), 64u);
    EXPECT_TRUE(out.front() >= 'A' && out.front() <= 'Z');
    for (const char c : out) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << c;
    }
  }
  EXPECT_EQ(journal_field_name("job_id"), "JOB_ID");
  EXPECT_EQ(journal_field_name("JOB_ID"), "JOB_ID");
}

TEST(JournalChannel, EntryLargerThanADatagramGoesInASealedMemfd) {
  JournalReceiver receiver;
  auto channel = channel_at(receiver.path(), "QMK");
  ASSERT_NE(channel, nullptr);
  // Takes the empty connection check off the queue, or the next receive would return it in place
  // of the large entry.
  ASSERT_TRUE(receiver.receive());
  // Far beyond what one unix datagram may carry with the default send buffer.
  std::string big(3 << 20, 'x');
  // Line breaks force the form with a length in front, so the size and the framing are tested
  // together. A reader that split the value at line breaks would fail the comparison below.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  const std::vector<Field> fields{field("payload", big), field("n", 1)};
  channel->on_event(make_event(Level::Error, "large", fields), {});

  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(datagram->via_memfd);
  // Sealing stops the sender from changing the memory while the receiver reads it.
  EXPECT_TRUE(datagram->sealed);
  const ReceivedEntry entry = testing::parse_journal_entry(datagram->bytes);
  EXPECT_EQ(entry.parse_error, "");
  EXPECT_EQ(entry.value("MESSAGE"), "large");
  EXPECT_EQ(entry.value("PRIORITY"), "3");
  EXPECT_EQ(entry.value("QMK_PAYLOAD"), big);
  EXPECT_EQ(entry.value("QMK_N"), "1");

  // A small entry afterwards still goes as a plain datagram.
  channel->on_event(make_event(Level::Info, "small", {}), {});
  auto small = receiver.next_entry();
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->via_memfd);
  EXPECT_EQ(small->value("MESSAGE"), "small");
}

// Runs `step` with standard error sent to a file; returns what was written there.
template <typename F>
std::string stderr_of(F&& step) {
  // The redirection works on the file descriptor, so it also catches output that bypasses stdio.
  std::FILE* sink = std::tmpfile();
  EXPECT_NE(sink, nullptr);
  // Text buffered earlier must go to the real standard error before the switch, or it would be
  // counted as output of the step. The flush after the step is the counterpart: it has to come
  // before the descriptor is put back.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(::fileno(sink), 2);
  step();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  // The duplicated descriptor shares its offset with the file, which therefore stands at the end
  // after writing.
  std::rewind(sink);
  // The character stays an int until it has been compared, because a char could not tell the byte
  // 0xFF from EOF.
  for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) out += static_cast<char>(c);
  std::fclose(sink);
  return out;
}

// Leaves a socket file at `path` that nobody listens on.
void bind_and_close(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Strictly less leaves room for the terminating zero that is copied along with the path.
  ASSERT_LT(text.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  // Closing a bound socket does not remove its file, so the path still looks like a socket while
  // connecting to it is refused.
  ASSERT_TRUE(std::filesystem::is_socket(path));
}

// The paths fail in different ways: a socket file without a listener, a missing directory, a
// directory in place of a socket, and a name of 200 characters, which does not fit into a socket
// address.
TEST(JournalOutput, UnreachableJournalIsLeftOutSilently) {
  JournalReceiver receiver;
  // A socket file nobody listens on any more.
  const auto stale = receiver.path().parent_path() / "stale";
  bind_and_close(stale);
  const std::string paths[] = {stale.string(),
                               (receiver.path().parent_path() / "missing" / "socket").string(),
                               receiver.path().parent_path().string(), std::string(200, 'p'), ""};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // Declared outside the lambda so that it is checked after standard error is back in place; a
    // failure message would otherwise end up in the captured text.
    ChannelEntry entry;
    const std::string err = stderr_of([&] {
      entry = make_journal_entry(JournaldConfig{Level::Info, "QMK"}, path);
    });
    EXPECT_EQ(entry.channel, nullptr);
    EXPECT_EQ(err, "");
  }
}

// The receiver is up and could be reached, so the missing channel can only come from the level.
TEST(JournalOutput, LevelOffOpensNothing) {
  JournalReceiver receiver;
  ChannelEntry entry =
      make_journal_entry(JournaldConfig{Level::Off, "QMK"}, receiver.path().string());
  EXPECT_EQ(entry.channel, nullptr);
  EXPECT_EQ(entry.level, Level::Off);
  // Not even the connection check was sent.
  EXPECT_FALSE(receiver.has_pending());
}

TEST(JournalOutput, ReceiverGoneAfterTheCheckIsIgnored) {
  // Held by pointer so that it can be destroyed while the channel lives on, which is how a journal
  // that stops looks to the sender.
  auto receiver = std::make_unique<JournalReceiver>();
  auto channel = channel_at(receiver->path(), "QMK");
  ASSERT_NE(channel, nullptr);
  receiver.reset();
  const std::string err = stderr_of([&] {
    channel->on_event(make_event(Level::Info, "lost", {}), {});
    // A small entry and one of 1 MiB are sent, so that both sizes meet the dead socket.
    std::string big(1 << 20, 'x');
    const std::vector<Field> fields{field("payload", big)};
    channel->on_event(make_event(Level::Info, "lost too", fields), {});
  });
  EXPECT_EQ(err, "");
}

// A journal that stops reading holds a sender for one bounded wait at most; after that, entries
// it cannot take are dropped at once, until it takes one again.
TEST(JournalSocketTest, AJournalThatStopsReadingNeverHoldsTheLoggersForLong) {
  JournalReceiver receiver;
  auto socket = JournalSocket::open(receiver.path().string());
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const std::string entry = "MESSAGE=flood\n";
  int refused = 0;
  // Far more than a datagram queue holds: without the limit this would wait forever.
  for (int i = 0; i < 5000; ++i) {
    // send reports a dropped entry by returning false and does not retry, so the count shows how
    // often the full queue turned one away.
    if (!socket->send(entry)) ++refused;
  }
  EXPECT_GT(refused, 0);
  while (receiver.has_pending()) ASSERT_TRUE(receiver.receive());
  // The queue has been emptied, so this send must succeed: earlier refusals may not keep the
  // socket shut once the journal reads again.
  EXPECT_TRUE(socket->send("MESSAGE=back\n"));
  auto back = receiver.next_entry();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value("MESSAGE"), "back");
}

// Eight threads share one channel and send 250 entries each. All 2000 must arrive, each of them
// whole.
TEST(JournalChannel, ManyThreadsAtOnce) {
  JournalReceiver receiver;
  auto channel = channel_at(receiver.path(), "QMK");
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(receiver.receive());
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  std::vector<ReceivedEntry> received;
  // The reader runs while the writers send; otherwise the queue would fill up and entries would be
  // dropped. Until the join below, only this thread touches `received`.
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto entry = receiver.next_entry();
      // Giving up on a missing entry avoids a hang, and the size check after the join then reports
      // the loss.
      if (!entry) return;
      received.push_back(std::move(*entry));
    }
  });
  {
    // The jthreads join at the end of this block, so all entries have been handed over before the
    // reader is waited for.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Each writer has a span of its own that carries its number, so an entry mixed from two
        // threads would contradict its message.
        auto span = make_span({"worker", "runtime::worker", {field("thread", t)}});
        const SpanRecord* context[] = {span.get()};
        for (int i = 0; i < kEach; ++i) {
          const std::vector<Field> fields{field("i", i), field("text", std::string("a\nb"))};
          const std::string message = "t" + std::to_string(t) + " i" + std::to_string(i);
          channel->on_event(make_event(Level::Debug, message, fields), context);
        }
      });
    }
  }
  reader.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> messages;
  for (const auto& entry : received) {
    EXPECT_EQ(entry.parse_error, "");
    const auto message = entry.value("MESSAGE");
    ASSERT_TRUE(message);
    messages.insert(*message);
    // Each entry is whole: its own thread's span and values.
    EXPECT_EQ(
        "t" + entry.value("QMK_THREAD").value_or("?") + " i" + entry.value("QMK_I").value_or("?"),
        *message);
    EXPECT_EQ(entry.value("QMK_TEXT"), "a\nb");
    EXPECT_EQ(entry.value("PRIORITY"), "6");
  }
  // The messages differ by thread and index, so 2000 distinct ones among 2000 entries mean that
  // none was lost or sent twice.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kEach));
}

using ProgramResult = qmk_logger::testing::ChildResult;

// Runs the journal program with `args` and an empty environment.
ProgramResult run_program(std::vector<std::string> args) {
  // The build supplies the path of the program. With an empty environment, variables set for the
  // tests cannot reach it.
  return qmk_logger::testing::run_child(QMK_LOGGER_JOURNAL_PROGRAM, args, {});
}

// Initialisation with the journal on: where the journal socket is missing (as on this test
// host) the channel is left out without a word; where it is present the entry goes there. The
// console works either way.
TEST(JournalInit, JournalOnNeverPrintsAnything) {
  const ProgramResult result = run_program({"init"});
  // The exit code means something only after a normal exit, so that is tested first; on failure
  // the raw status is printed.
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, ::testing::HasSubstr("journal::test: After init\n"));
}

// Through the real dispatcher: the channel's level drops debug events, the global filter drops
// h2 detail, and a span the channel's level rejects is missing from the entries' span context.
TEST(JournalInit, DispatcherFeedsTheChannel) {
  // The receiver has to be listening before the program starts, because a journal that cannot be
  // reached at start is left out.
  JournalReceiver receiver;
  const ProgramResult result = run_program({"dispatch", receiver.path().string()});
  ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(receiver.receive());  // the connection check
  auto inside = receiver.next_entry();
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->parse_error, "");
  EXPECT_EQ(inside->value("MESSAGE"), "Inside");
  EXPECT_EQ(inside->value("PRIORITY"), "4");
  EXPECT_EQ(inside->value("TARGET"), "journal::test");
  EXPECT_EQ(inside->value("SYSLOG_IDENTIFIER"), "qmk_logger_journal_program");
  // Only the end is compared, since the directory in front depends on how the compiler was called.
  EXPECT_THAT(inside->value("CODE_FILE").value_or(""), ::testing::EndsWith("journal_program.cpp"));
  // The whole list is compared, so a second SPAN_NAME from the rejected span would fail here.
  EXPECT_EQ(inside->values("SPAN_NAME"), std::vector<std::string>{"process_effect"});
  EXPECT_EQ(inside->value("SPAN_TARGET"), "journal::test");
  EXPECT_EQ(inside->value("QMK_JOB_ID"), "3");
  EXPECT_EQ(inside->value("QMK_DEPTH"), std::nullopt);
  EXPECT_EQ(inside->value("QMK_HOST"), "db1");
  // The next entry must already be the last event; a debug or h2 event that slipped through the
  // filters in between would show up here instead.
  auto last = receiver.next_entry();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value("MESSAGE"), "Last");
  EXPECT_EQ(last->value("PRIORITY"), "3");
  EXPECT_TRUE(last->values("SPAN_NAME").empty());
  // The program has ended, so everything it sent is queued already.
  EXPECT_FALSE(receiver.has_pending());
}

}  // namespace
}  // namespace tarnwick::qmk_logger
