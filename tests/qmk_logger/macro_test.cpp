/*
 * Checks that the logging macros evaluate their arguments only when a channel or a live capture
 * takes the event or span, and that what they pass on arrives intact. Counter objects sit in the
 * macro arguments, so a changed count shows that an argument was run. The tests share one
 * process-wide dispatcher, which shared_channels provides, so the check of the state before
 * initialisation can only run while none is installed.
 */
#include <gtest/gtest.h>

#include <string>

#include "qmk_logger/capture.h"
#include "qmk_logger/dispatcher.h"
#include "qmk_logger/log.h"
#include "shared_dispatcher.h"

namespace tarnwick::qmk_logger {
namespace {

// Both methods add to the same count, so it equals the number of arguments evaluated, messages and
// field values together.
struct Counter {
  int evaluations = 0;
  std::string message(std::string text) {
    ++evaluations;
    return text;
  }
  int value() {
    ++evaluations;
    return 1;
  }
};

TEST(Macros, EvaluateNothingBeforeInitialisation) {
  // Another test in the same process may have installed the dispatcher first, and then the state
  // under test no longer exists.
  if (installed_dispatcher() != nullptr) GTEST_SKIP() << "a dispatcher is installed already";
  Counter counter;
  QMK_ERROR("macros::before", counter.message("m"), field("v", counter.value()));
  QMK_TRACE("macros::before", counter.message("m"));
  Span span = QMK_SPAN(Level::Error, "macros::before", "s", field("v", counter.value()));
  EXPECT_FALSE(span.is_enabled());
  EXPECT_EQ(counter.evaluations, 0);
}

TEST(Macros, EvaluateNothingThatNoChannelTakes) {
  testing::shared_channels();
  Counter counter;
  // The global filter admits debug, so trace is off everywhere outside the traced spans.
  QMK_TRACE("macros::off", counter.message("m"), field("v", counter.value()));
  // Off for this target by the filter, even at error.
  QMK_ERROR("quiet", counter.message("m"), field("v", counter.value()));
  QMK_ERROR("quiet::below", counter.message("m"));
  // h2 passes only at error.
  QMK_WARN("h2::codec", counter.message("m"));
  // A span turned off by the filter still yields a Span object, which reports itself disabled, and
  // its field is not evaluated.
  Span span = QMK_SPAN(Level::Error, "quiet", "s", field("v", counter.value()));
  EXPECT_FALSE(span.is_enabled());
  Span trace_span = QMK_SPAN(Level::Trace, "macros::off", "s", field("v", counter.value()));
  EXPECT_FALSE(trace_span.is_enabled());
  EXPECT_EQ(counter.evaluations, 0);

  QMK_ERROR("h2::codec", counter.message("m"), field("v", counter.value()));
  QMK_DEBUG("macros::off", counter.message("m"));
  // Two evaluations come from the h2 error, its message and its value, and one from the debug
  // message.
  EXPECT_EQ(counter.evaluations, 3);
  EXPECT_EQ(testing::shared_channels().trace->lines("h2::codec"),
            std::vector<std::string>{"ERROR h2::codec: m v=1\n"});
  // The info channel does not take debug, the trace channel does.
  EXPECT_TRUE(testing::shared_channels().info->lines("macros::off").empty());
  EXPECT_EQ(testing::shared_channels().trace->lines("macros::off"),
            std::vector<std::string>{"DEBUG macros::off: m\n"});
}

TEST(Macros, CaptureTakesEverythingWhileItLives) {
  testing::shared_channels();
  Counter counter;
  {
    // The inner block sets the lifetime of the capture. While it lives, even the target that the
    // filter silences is evaluated; after the closing brace the count must stay at 2.
    testing::Capture capture;
    QMK_TRACE("quiet", counter.message("hidden from channels"), field("v", counter.value()));
    EXPECT_EQ(counter.evaluations, 2);
    EXPECT_TRUE(capture.contains(Level::Trace, "quiet", "hidden from channels"));
    EXPECT_EQ(capture.events().at(0).field("v"), "1");
  }
  QMK_TRACE("quiet", counter.message("after"));
  EXPECT_EQ(counter.evaluations, 2);
  // The captured event reached the capture alone and not the channel.
  EXPECT_TRUE(testing::shared_channels().trace->lines("quiet").empty());
}

TEST(Macros, RuntimeLevelAndMessageKinds) {
  testing::shared_channels();
  testing::Capture capture;
  const std::string owned = "owned text";
  // A level held in a variable, so the macro cannot depend on a constant.
  Level level = Level::Warn;
  QMK_EVENT(level, "macros::kinds", owned);
  QMK_INFO("macros::kinds", std::string("temporary ") + "text");
  // Here the target is a temporary string, which has to stay valid until the event is recorded.
  QMK_INFO(std::string("macros::kinds"), "literal", field("a", 1), display("b", "B"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "owned text");
  EXPECT_EQ(events[1].message, "temporary text");
  // Captured text has no line end, unlike the lines read from the channels above.
  EXPECT_EQ(events[2].text, " INFO macros::kinds: literal a=1 b=B");
  EXPECT_NE(events[2].file.find("macro_test.cpp"), std::string::npos);
  EXPECT_GT(events[2].line, 0u);
  EXPECT_EQ(events[2].thread_number, 1u);
}

}  // namespace
}  // namespace tarnwick::qmk_logger
