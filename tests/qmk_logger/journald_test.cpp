// The journal channel against a real systemd-journald in a namespace of its own: what the channel
// sends is read back with journalctl as the host's journal would keep it.

#include <gtest/gtest.h>

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "qmk_logger/journal_output.h"
#include "qmk_logger/span.h"
#include "support/journald.h"

namespace tarnwick::qmk_logger {
namespace {

using nlohmann::json;
using tarnwick::testing::Journald;

const std::source_location kEventPlace = std::source_location::current();
const std::source_location kSpanPlace = std::source_location::current();
const std::source_location kInnerSpanPlace = std::source_location::current();

class JournaldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Journald::start();
    if (!started) GTEST_SKIP() << "no systemd-journald for this test: " << started.error();
    journald_ = std::move(*started);
  }

  // The channel as the factory builds it, at the namespace's socket.
  std::unique_ptr<Channel> channel(std::optional<std::string> prefix) {
    ChannelEntry entry = make_journal_entry(JournaldConfig{Level::Trace, std::move(prefix)},
                                            journald_->socket_path());
    EXPECT_NE(entry.channel, nullptr) << "the journal channel was left out";
    return std::move(entry.channel);
  }

  // The one entry of `target`, once journald has stored it.
  json entry_of(std::string_view target) {
    const auto found = journald_->wait_for("TARGET=" + std::string(target), 1);
    EXPECT_EQ(found.size(), 1u) << "entries of " << target;
    return found.empty() ? json::object() : found.front();
  }

  std::unique_ptr<Journald> journald_;
};

Event event(Level level, std::string_view target, std::string_view message,
            std::span<const Field> fields) {
  return Event{level, target, message, fields, kEventPlace, std::nullopt, 1};
}

std::unique_ptr<SpanRecord> span(std::string name, std::string target, std::vector<Field> fields,
                                 std::source_location place = kSpanPlace) {
  auto record = std::make_unique<SpanRecord>();
  record->level = Level::Info;
  record->name = std::move(name);
  record->target = std::move(target);
  record->fields = std::move(fields);
  record->location = place;
  return record;
}

TEST_F(JournaldTest, EntriesKeepTheChannelsFieldsAndMultiLineValues) {
  auto journal = channel("TARNWICK");
  ASSERT_NE(journal, nullptr);
  const auto outer = span("process_effect", "momo_source::effect", {field("job_id", 3)});
  const auto inner =
      span("scan", "momo::scan", {field("host", std::string("db1"))}, kInnerSpanPlace);
  const SpanRecord* spans[] = {outer.get(), inner.get()};
  const Field fields[] = {field("took_ms", 12), field("output", std::string("line 1\nline 2\n")),
                          error("error", "publish failed", {"timed out"})};
  journal->on_event(event(Level::Warn, "journald::fields", "scan\ndone", fields), spans);

  const json entry = entry_of("journald::fields");
  EXPECT_EQ(entry.value("MESSAGE", json()), "scan\ndone");
  EXPECT_EQ(entry.value("PRIORITY", json()), "4");
  EXPECT_EQ(entry.value("CODE_FILE", json()), kEventPlace.file_name());
  EXPECT_EQ(entry.value("CODE_LINE", json()), std::to_string(kEventPlace.line()));
  EXPECT_EQ(entry.value("SYSLOG_IDENTIFIER", json()), "qmk_logger_journald_test");
  // Both spans, outermost first: journalctl gives a repeated field as the list of its values
  // (journald keeps a repeated field=value pair once).
  EXPECT_EQ(entry.value("SPAN_NAME", json()), json({"process_effect", "scan"}));
  EXPECT_EQ(entry.value("SPAN_TARGET", json()), json({"momo_source::effect", "momo::scan"}));
  EXPECT_EQ(entry.value("SPAN_CODE_FILE", json()), kSpanPlace.file_name());
  EXPECT_EQ(entry.value("SPAN_CODE_LINE", json()),
            json({std::to_string(kSpanPlace.line()), std::to_string(kInnerSpanPlace.line())}));
  EXPECT_EQ(entry.value("TARNWICK_JOB_ID", json()), "3");
  EXPECT_EQ(entry.value("TARNWICK_HOST", json()), "db1");
  EXPECT_EQ(entry.value("TARNWICK_TOOK_MS", json()), "12");
  EXPECT_EQ(entry.value("TARNWICK_OUTPUT", json()), "line 1\nline 2\n");
  EXPECT_EQ(entry.value("TARNWICK_ERROR", json()), "publish failed");
  EXPECT_EQ(entry.value("TARNWICK_ERROR_SOURCES", json()), "[timed out]");
}

TEST_F(JournaldTest, EntriesTooLargeForOneDatagramArriveWhole) {
  auto journal = channel(std::nullopt);
  ASSERT_NE(journal, nullptr);
  // Larger than any datagram the socket takes (the kernel's limit is some 200 KB), with line
  // breaks so the value travels in its framed form.
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  const Field fields[] = {field("dump", big)};
  journal->on_event(event(Level::Info, "journald::large", "large", fields), {});

  const json entry = entry_of("journald::large");
  ASSERT_TRUE(entry.contains("DUMP"));
  EXPECT_EQ(entry["DUMP"].get<std::string>().size(), big.size());
  EXPECT_TRUE(entry["DUMP"] == big);
  EXPECT_EQ(entry.value("MESSAGE", json()), "large");
}

// An event field named like one the channel writes itself must not add a second value to it:
// journald would keep both, and tools read the wrong priority or message.
TEST_F(JournaldTest, EventFieldsNeverAddToTheChannelsOwn) {
  struct Case {
    std::string_view target;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {{"journald::clash::plain", std::nullopt},
                        {"journald::clash::prefixed", "SPAN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto journal = channel(c.prefix);
    ASSERT_NE(journal, nullptr);
    const auto outer = span("handler", "probe", {field("name", std::string("field"))});
    const SpanRecord* spans[] = {outer.get()};
    const Field fields[] = {field("message", std::string("not the message")),
                            field("priority", 1),
                            field("target", std::string("elsewhere")),
                            field("code_line", 0),
                            field("syslog_identifier", std::string("impostor")),
                            field("span_name", std::string("impostor")),
                            field("_pid", 1)};
    journal->on_event(event(Level::Warn, c.target, "the message", fields), spans);

    const json entry = entry_of(c.target);
    EXPECT_EQ(entry.value("MESSAGE", json()), "the message");
    EXPECT_EQ(entry.value("PRIORITY", json()), "4");
    EXPECT_EQ(entry.value("TARGET", json()), c.target);
    EXPECT_EQ(entry.value("CODE_LINE", json()), std::to_string(kEventPlace.line()));
    EXPECT_EQ(entry.value("SYSLOG_IDENTIFIER", json()), "qmk_logger_journald_test");
    EXPECT_EQ(entry.value("SPAN_NAME", json()), "handler");
    // journald's own trusted field is its own, not the event's.
    EXPECT_NE(entry.value("_PID", json()), "1");
    if (!c.prefix) {
      EXPECT_EQ(entry.value("X_MESSAGE", json()), "not the message");
      EXPECT_EQ(entry.value("X_PRIORITY", json()), "1");
      EXPECT_EQ(entry.value("X_TARGET", json()), "elsewhere");
      EXPECT_EQ(entry.value("X_CODE_LINE", json()), "0");
      EXPECT_EQ(entry.value("X_SYSLOG_IDENTIFIER", json()), "impostor");
      EXPECT_EQ(entry.value("X_SPAN_NAME", json()), "impostor");
      EXPECT_EQ(entry.value("NAME", json()), "field");
      EXPECT_EQ(entry.value("X_PID", json()), "1");
    } else {
      // "SPAN" + "name" would be the span's own name field.
      EXPECT_EQ(entry.value("X_SPAN_NAME", json()), "field");
      EXPECT_EQ(entry.value("SPAN_MESSAGE", json()), "not the message");
    }
  }
}

}  // namespace
}  // namespace tarnwick::qmk_logger
