#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "qmk_logger/channel.h"
#include "qmk_logger/filter.h"
#include "qmk_logger/level.h"

namespace tarnwick::qmk_logger {

// One entry of the channel list: the channel's own level on top of the global filter. An entry
// without a channel (its output is off or unavailable) does nothing.
struct ChannelEntry {
  Level level = Level::Off;
  std::unique_ptr<Channel> channel;
};

// The global filter and the channel list, fixed once installed.
class Dispatcher {
 public:
  static constexpr std::size_t kMaxChannels = 32;

  Dispatcher(Filter filter, std::vector<ChannelEntry> channels);

  const Filter& filter() const { return filter_; }
  const std::vector<ChannelEntry>& channels() const { return channels_; }

  // The most verbose level that the filter and some channel both admit.
  Level threshold() const { return threshold_; }

  // Bit i set when channel i takes an event of this level (after the global filter).
  std::uint32_t channel_mask(Level level) const;

  void flush(std::chrono::steady_clock::time_point deadline) const;

 private:
  Filter filter_;
  std::vector<ChannelEntry> channels_;
  Level threshold_ = Level::Off;
};

// Installs the process-wide dispatcher. False (and nothing changes) when one is installed
// already. The dispatcher is never destroyed: threads may log until the process ends.
bool install(std::unique_ptr<Dispatcher> dispatcher);

// The installed dispatcher, or null before initialisation.
const Dispatcher* installed_dispatcher();

}  // namespace tarnwick::qmk_logger
