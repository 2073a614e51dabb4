/*
 * Checks how spans shape the log lines that reach the two shared recording channels: the context
 * prefix, the enter and exit lines, and what the filter and each channel's level let through. The
 * tests share one dispatcher and its recorded lines, so each uses its own target and picks out its
 * lines by substring. Scopes matter throughout, because the end of a block is what exits or closes
 * a span.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qmk_logger/capture.h"
#include "qmk_logger/log.h"
#include "shared_dispatcher.h"

namespace tarnwick::qmk_logger {
namespace {

using Lines = std::vector<std::string>;

TEST(Spans, EnterAndExitLinesWithTheSpanInTheContext) {
  auto& channels = testing::shared_channels();
  {
    // The outer block destroys the span before the checks, which produces the close line; the
    // inner block only ends the entry, so "After" is logged with the span alive but absent from
    // the context.
    Span span = QMK_SPAN(Level::Info, "spans::basic", "process_effect", field("job_id", 3));
    ASSERT_TRUE(span.is_enabled());
    QMK_INFO("spans::basic", "Before");
    {
      auto entered = span.enter();
      QMK_INFO("spans::basic", "Inside", field("n", 1));
    }
    QMK_INFO("spans::basic", "After");
  }
  const Lines expected{
      " INFO spans::basic: Before\n",
      " INFO process_effect{job_id=3}: spans::basic: enter\n",
      " INFO process_effect{job_id=3}: spans::basic: Inside n=1\n",
      " INFO process_effect{job_id=3}: spans::basic: exit\n",
      " INFO spans::basic: After\n",
  };
  EXPECT_EQ(channels.info->lines("spans::basic"), expected);
  // Creation and closing reach the channels too (for the channels that export spans).
  EXPECT_EQ(channels.info->lines("new process_effect").size(), 1u);
  EXPECT_EQ(channels.info->lines("close process_effect").size(), 1u);
}

TEST(Spans, NestedSpansOutermostFirst) {
  auto& channels = testing::shared_channels();
  Span outer = QMK_SPAN(Level::Warn, "spans::nested", "on_tick");
  Span inner =
      QMK_SPAN(Level::Info, "spans::nested", "apply", field("host", "h"), field("ok", true));
  {
    // Guards are destroyed in reverse order, so inner exits first and its exit line still shows
    // both spans, while the exit line of outer shows only itself.
    auto a = outer.enter();
    auto b = inner.enter();
    QMK_ERROR("spans::nested::deep", "Failed", error("error", "Timed out", {"no reply"}));
  }
  EXPECT_EQ(channels.info->lines("spans::nested::deep"),
            Lines{"ERROR on_tick:apply{host=\"h\" ok=true}: spans::nested::deep: Failed "
                  "error=Timed out error.sources=[no reply]\n"});
  // The colon and space after the target keep out lines from spans::nested::deep.
  EXPECT_EQ(channels.info->lines("spans::nested: exit"),
            (Lines{" INFO on_tick:apply{host=\"h\" ok=true}: spans::nested: exit\n",
                   " WARN on_tick: spans::nested: exit\n"}));
}

TEST(Spans, AChannelThatRejectsASpanNeverShowsIt) {
  auto& channels = testing::shared_channels();
  // The global debug level lets this span through, but only the trace channel accepts it. The info
  // channel still gets the info event inside, without the span in its prefix.
  Span span = QMK_SPAN(Level::Debug, "spans::levels", "detail_span", field("k", 1));
  ASSERT_TRUE(span.is_enabled());
  {
    auto entered = span.enter();
    QMK_INFO("spans::levels", "Inside");
  }
  EXPECT_EQ(channels.info->lines("spans::levels"), Lines{" INFO spans::levels: Inside\n"});
  EXPECT_EQ(channels.trace->lines("spans::levels"),
            (Lines{"DEBUG detail_span{k=1}: spans::levels: enter\n",
                   " INFO detail_span{k=1}: spans::levels: Inside\n",
                   "DEBUG detail_span{k=1}: spans::levels: exit\n"}));
  EXPECT_TRUE(channels.info->lines("new detail_span").empty());
}

TEST(Spans, AFilteredOutSpanIsAbsentEverywhere) {
  auto& channels = testing::shared_channels();
  int evaluated = 0;
  // The field expression has a side effect, so a count of 0 proves that the macro does not
  // evaluate fields for a span that is filtered out.
  Span span = QMK_SPAN(Level::Trace, "spans::filtered", "hidden", field("v", ++evaluated));
  EXPECT_FALSE(span.is_enabled());
  EXPECT_EQ(evaluated, 0);
  {
    // Entering a disabled span is allowed and adds nothing to the context.
    auto entered = span.enter();
    QMK_INFO("spans::filtered", "Inside");
  }
  EXPECT_EQ(channels.trace->lines("spans::filtered"), Lines{" INFO spans::filtered: Inside\n"});
}

TEST(Spans, SpanDirectivesEnableEventsInsideTheSpan) {
  auto& channels = testing::shared_channels();
  // Dropped, since the global level is debug and no span directive applies yet.
  QMK_TRACE("spans::directive", "Outside");
  Span span = QMK_SPAN(Level::Trace, "spans::directive", "traced_span");
  ASSERT_TRUE(span.is_enabled());
  {
    auto entered = span.enter();
    QMK_TRACE("spans::directive", "Inside");
  }
  // A field literal decides too: id=7 is traced, id=8 is not.
  Span seven = QMK_SPAN(Level::Debug, "spans::directive", "job", field("id", 7));
  // Both job spans pass at debug. They differ only in the trace event inside: "In seven" is
  // expected, while "In eight" falls back to the global debug level and is missing from the list.
  Span eight = QMK_SPAN(Level::Debug, "spans::directive", "job", field("id", 8));
  in_span(seven, [] { QMK_TRACE("spans::directive", "In seven"); });
  in_span(eight, [] { QMK_TRACE("spans::directive", "In eight"); });
  const Lines expected{
      "TRACE traced_span: spans::directive: enter\n",
      "TRACE traced_span: spans::directive: Inside\n",
      "TRACE traced_span: spans::directive: exit\n",
      "DEBUG job{id=7}: spans::directive: enter\n",
      "TRACE job{id=7}: spans::directive: In seven\n",
      "DEBUG job{id=7}: spans::directive: exit\n",
      "DEBUG job{id=8}: spans::directive: enter\n",
      "DEBUG job{id=8}: spans::directive: exit\n",
  };
  EXPECT_EQ(channels.trace->lines("spans::directive"), expected);
}

TEST(Spans, ASpanDirectiveDecidesInsideASpanNoChannelShows) {
  auto& channels = testing::shared_channels();
  // "[muted]=warn" rejects the span itself at info, but still holds for what happens inside.
  Span span = QMK_SPAN(Level::Info, "spans::muted", "muted");
  {
    // The span must still count as entered for the filter although no channel shows it. That is
    // why the info event is dropped and the warning appears without a span prefix.
    auto entered = span.enter();
    QMK_INFO("spans::muted", "Suppressed");
    QMK_WARN("spans::muted", "Shown");
  }
  QMK_INFO("spans::muted", "Outside");
  EXPECT_EQ(channels.trace->lines("spans::muted"),
            (Lines{" WARN spans::muted: Shown\n", " INFO spans::muted: Outside\n"}));
  EXPECT_TRUE(channels.trace->lines("new muted").empty());
}

TEST(Spans, TheContextIsPerThread) {
  auto& channels = testing::shared_channels();
  Span span = QMK_SPAN(Level::Info, "spans::threads", "main_span");
  auto entered = span.enter();
  // The new thread starts with an empty context although main_span is entered here, so its line
  // has no prefix.
  std::thread other([] { QMK_INFO("spans::threads", "Other thread"); });
  other.join();
  QMK_INFO("spans::threads", "Main thread");
  EXPECT_EQ(channels.info->lines("spans::threads: Other"),
            Lines{" INFO spans::threads: Other thread\n"});
  EXPECT_EQ(channels.info->lines("spans::threads: Main"),
            Lines{" INFO main_span: spans::threads: Main thread\n"});
  // The entry guard is still alive at this point, so this thread has exactly one current span.
  EXPECT_EQ(current_spans().size(), 1u);
}

TEST(Spans, GuardsEndedOutOfOrderRemoveOnlyTheirOwnSpan) {
  testing::shared_channels();
  Span a = QMK_SPAN(Level::Info, "spans::order", "a");
  Span b = QMK_SPAN(Level::Info, "spans::order", "b");
  // Holding the guards in unique_ptrs lets the test end the first one before the second, which
  // block scopes would not allow.
  auto first = std::make_unique<EnteredSpan>(a.shared());
  auto second = std::make_unique<EnteredSpan>(b.shared());
  first.reset();
  ASSERT_EQ(current_spans().size(), 1u);
  // Removing merely the innermost entry would leave "a" here; finding "b" shows that the guard
  // removed its own span.
  EXPECT_EQ(current_spans()[0]->name, "b");
  second.reset();
  EXPECT_TRUE(current_spans().empty());
}

TEST(Spans, CaptureRecordsSpansAndContext) {
  testing::shared_channels();
  // The shared filter has quiet=off, so the capture has to exist before the span is created for
  // the span to be enabled.
  testing::Capture capture;
  Span span = QMK_SPAN(Level::Trace, "quiet", "captured_only", field("x", "y"));
  ASSERT_TRUE(span.is_enabled());
  {
    auto entered = span.enter();
    QMK_INFO("quiet", "In span");
  }
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"captured_only"});
  EXPECT_EQ(events[0].text, " INFO captured_only{x=\"y\"}: quiet: In span");
  const auto spans = capture.span_events();
  // Just the enter and the exit are recorded; creating the span adds no entry.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].kind, testing::CapturedSpanEvent::Kind::Enter);
  EXPECT_EQ(spans[1].kind, testing::CapturedSpanEvent::Kind::Exit);
  EXPECT_EQ(spans[0].name, "captured_only");
  // String values are captured in their quoted form, so y becomes "y" with the quotes included.
  EXPECT_EQ(spans[0].fields, (std::vector<std::pair<std::string, std::string>>{{"x", "\"y\""}}));
  // The channels never saw the span the filter turned off.
  EXPECT_TRUE(testing::shared_channels().trace->lines("captured_only").empty());
}

}  // namespace
}  // namespace tarnwick::qmk_logger
