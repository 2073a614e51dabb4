/*
 * Checks the order in which a Guard shuts down its slots when it is destroyed, and that flush
 * passes a deadline on to the channels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmk_logger/init.h"
#include "shared_dispatcher.h"

namespace qmk_logger {
namespace {

// Appends its name to a log it does not own, so the log must outlive the guard holding the slot.
class RecordingSlot final : public GuardSlot {
 public:
  RecordingSlot(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  void shutdown() override { log_.push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(Guard, ShutsTheFileWriterDownBeforeTheTracerProvider) {
  std::vector<std::string> log;
  {
    Guard guard(std::make_unique<RecordingSlot>("file writer", log),
                std::make_unique<RecordingSlot>("tracer provider", log));
    EXPECT_TRUE(guard.has_file_writer());
    EXPECT_TRUE(guard.has_tracer_provider());
    // Moving must not shut anything down. The exact two entries checked after the block also show
    // that the moved-from guard adds none.
    Guard moved = std::move(guard);
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"file writer", "tracer provider"}));
}

TEST(Guard, EmptySlotsAreSkipped) {
  std::vector<std::string> log;
  {
    Guard guard(nullptr, std::make_unique<RecordingSlot>("tracer provider", log));
    EXPECT_FALSE(guard.has_file_writer());
  }
  EXPECT_EQ(log, std::vector<std::string>{"tracer provider"});
  Guard empty;
  EXPECT_FALSE(empty.has_tracer_provider());
}

TEST(Flush, HandsEveryChannelTheDeadline) {
  auto& channels = test::shared_channels();
  const auto before = std::chrono::steady_clock::now();
  flush(std::chrono::milliseconds(250));
  const auto after = std::chrono::steady_clock::now();
  for (const test::RecordingChannel* channel : {channels.info, channels.trace}) {
    const auto deadlines = channel->flush_deadlines();
    ASSERT_FALSE(deadlines.empty());
    // The clock is read before and after the call, so a deadline of call time plus 250 ms must lie
    // between these bounds. The last entry is used because the channels are shared and may hold
    // earlier ones.
    EXPECT_GE(deadlines.back(), before + std::chrono::milliseconds(250));
    EXPECT_LE(deadlines.back(), after + std::chrono::milliseconds(250));
  }
}

}  // namespace
}  // namespace qmk_logger
