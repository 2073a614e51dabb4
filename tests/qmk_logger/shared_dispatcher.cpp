/*
 * Builds one dispatcher with an info and a trace channel on the first call and hands back the same
 * pair of pointers on later calls.
 */
#include "shared_dispatcher.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarnwick::qmk_logger::testing {

SharedChannels& shared_channels() {
  static SharedChannels channels = [] {
    auto info = std::make_unique<RecordingChannel>();
    auto trace = std::make_unique<RecordingChannel>();
    // The raw pointers are taken before the moves below empty the unique_ptrs.
    SharedChannels result{info.get(), trace.get()};
    std::vector<ChannelEntry> entries;
    entries.push_back(ChannelEntry{Level::Info, std::move(info)});
    entries.push_back(ChannelEntry{Level::Trace, std::move(trace)});
    auto filter = parse_filter(kSharedFilter);
    EXPECT_TRUE(filter.has_value());
    const bool installed =
        install(std::make_unique<Dispatcher>(std::move(*filter), std::move(entries)));
    EXPECT_TRUE(installed);
    return result;
  }();
  return channels;
}

}  // namespace tarnwick::qmk_logger::testing
