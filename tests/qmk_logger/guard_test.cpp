/*
 * Checks that a Guard shuts its slots down in list order when it is destroyed, and that flush
 * hands its deadline to the channels. Recording slots write their names to a log owned by the
 * test, while the flush test reads the test program's shared channels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmk_logger/init.h"
#include "shared_dispatcher.h"

namespace tarnwick::qmk_logger {
namespace {

// Keeps a reference to the log, so the log must be declared before the guard and outlive it.
class RecordingSlot final : public GuardSlot {
 public:
  RecordingSlot(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  void shutdown() override { log_.push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// An initializer list would have to copy the unique pointers, so they are moved in one by one.
std::vector<std::unique_ptr<GuardSlot>> slots(std::unique_ptr<GuardSlot> first,
                                              std::unique_ptr<GuardSlot> second) {
  std::vector<std::unique_ptr<GuardSlot>> list;
  list.push_back(std::move(first));
  list.push_back(std::move(second));
  return list;
}

TEST(Guard, ShutsTheFileWriterDownBeforeTheTracerProvider) {
  std::vector<std::string> log;
  {
    Guard guard(slots(std::make_unique<RecordingSlot>("file writer", log),
                      std::make_unique<RecordingSlot>("tracer provider", log)));
    EXPECT_TRUE(guard.holds("file writer"));
    EXPECT_TRUE(guard.holds("tracer provider"));
    // Moving shuts nothing down, and the emptied guard adds no second entry later.
    Guard moved = std::move(guard);
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"file writer", "tracer provider"}));
}

TEST(Guard, EmptySlotsAreSkipped) {
  std::vector<std::string> log;
  {
    Guard guard(slots(nullptr, std::make_unique<RecordingSlot>("tracer provider", log)));
    EXPECT_FALSE(guard.holds("file writer"));
  }
  EXPECT_EQ(log, std::vector<std::string>{"tracer provider"});
  Guard empty;
  EXPECT_FALSE(empty.holds("tracer provider"));
}

TEST(Flush, HandsEveryChannelTheDeadline) {
  auto& channels = testing::shared_channels();
  const auto before = std::chrono::steady_clock::now();
  flush(std::chrono::milliseconds(250));
  const auto after = std::chrono::steady_clock::now();
  for (const testing::RecordingChannel* channel : {channels.info, channels.trace}) {
    const auto deadlines = channel->flush_deadlines();
    ASSERT_FALSE(deadlines.empty());
    // The clock reading inside flush lies between `before` and `after`, which bounds the deadline
    // without a tolerance.
    EXPECT_GE(deadlines.back(), before + std::chrono::milliseconds(250));
    EXPECT_LE(deadlines.back(), after + std::chrono::milliseconds(250));
  }
}

}  // namespace
}  // namespace tarnwick::qmk_logger
