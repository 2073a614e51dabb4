/*
 * Collects views of sensor data entries and turns them into one owned block. The entries gather in
 * a scratch kept per thread, or in a private one when another builder on that thread is using it.
 * build() sorts them so that repeats stand side by side, keeps the last arrival of each, sizes the
 * block and then fills it with index and texts. The views must stay valid until build() returns,
 * and a builder should live and die on one thread, as it may point at that thread's scratch.
 */
#include "protobuf_messages/compact_sensor_data.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarnwick::protobuf_messages {

namespace detail {

namespace {

// A scratch that grew past this is released after use rather than kept by the thread.
constexpr std::size_t kKeptScratchEntries = 4096;

thread_local SensorDataBuilder::Scratch thread_scratch;

}  // namespace

SensorDataBuilder::SensorDataBuilder() {
  if (!thread_scratch.busy) {
    scratch_ = &thread_scratch;
  } else {
    own_ = std::make_unique<Scratch>();
    scratch_ = own_.get();
  }
  scratch_->busy = true;
}

SensorDataBuilder::~SensorDataBuilder() {
  // Clearing first matters: shrink_to_fit can only give back the storage of elements that are
  // gone. Smaller scratches keep their capacity for the next builder.
  reset();
  if (scratch_->texts.capacity() > kKeptScratchEntries) {
    scratch_->texts.shrink_to_fit();
    scratch_->order.shrink_to_fit();
  }
  if (scratch_->channels.capacity() > kKeptScratchEntries) scratch_->channels.shrink_to_fit();
  scratch_->busy = false;
}

// The source goes too, so a caller that starts over must set it again.
void SensorDataBuilder::reset() {
  scratch_->texts.clear();
  scratch_->order.clear();
  scratch_->channels.clear();
  name_ = {};
  source_ = {};
}

CompactSensorData SensorDataBuilder::build() {
  const auto& texts = scratch_->texts;
  auto& order = scratch_->order;
  auto& channels = scratch_->channels;
  // By map, then key, then arrival: the last of each run of one key is the value that counts.
  // The hash decides nearly every comparison; only equal keys (or a collision) compare bytes.
  order.resize(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Two bits suffice for the map, and the hash gives up its two lowest to make room: map 1 with
    // hash 0x10 gives 0x4000000000000004. find_in must build the same value.
    order[i] = {static_cast<std::uint64_t>(texts[i].map) << 62 | texts[i].hash >> 2,
                static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&texts](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const std::string_view key_a = texts[a.second].key;
    const std::string_view key_b = texts[b.second].key;
    if (key_a.size() != key_b.size()) return key_a.size() < key_b.size();
    if (const int bytes = key_a.compare(key_b); bytes != 0) return bytes < 0;
    // std::sort is not stable, so the arrival index has to settle ties between equal keys;
    // otherwise an earlier value could end up last and win.
    return a.second < b.second;
  });
  std::sort(channels.begin(), channels.end(), [](const Channel& a, const Channel& b) {
    if (a.number != b.number) return a.number < b.number;
    return a.order < b.order;
  });
  // Keep the last of each run, in place.
  std::size_t kept_texts = 0;
  std::size_t counts[3] = {0, 0, 0};
  std::size_t bytes = name_.size();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Text& text = texts[order[i].second];
    // An entry is dropped when its successor has the same key. Equal sort keys also mean the same
    // map, so a key shared by settings and passwords is kept in both.
    if (i + 1 < order.size() && order[i + 1].first == order[i].first &&
        texts[order[i + 1].second].key == text.key) {
      continue;
    }
    // The write position never passes the read position, so no entry still to be read is
    // overwritten.
    order[kept_texts++] = order[i];
    ++counts[static_cast<std::size_t>(text.map)];
    bytes += text.key.size() + text.value.size();
  }
  std::size_t kept_channels = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // Arrivals 7: a, 3: b, 7: c are sorted to 3: b, 7: a, 7: c, and 7: a is dropped here.
    if (i + 1 < channels.size() && channels[i + 1].number == channels[i].number) continue;
    channels[kept_channels++] = channels[i];
    bytes += channels[i].text.size();
  }
  // All views lie in the source: copying it whole is one copy in place of one per text, worth
  // it while most of the source is kept.
  const bool whole_source = !source_.empty() && bytes * 2 >= source_.size();
  if (whole_source) bytes = source_.size();

  CompactSensorData out;
  out.settings_count_ = counts[0];
  out.persistent_count_ = counts[1];
  out.passwords_count_ = counts[2];
  out.channels_count_ = kept_channels;
  const std::size_t entries_bytes = kept_texts * sizeof(TextEntry);
  const std::size_t channels_bytes = kept_channels * sizeof(ChannelEntry);
  const std::size_t hashes_bytes = kept_texts * sizeof(std::uint64_t);
  // The block holds text entries, channel entries, hashes and then characters. copy_from relies on
  // the first two starting where they do here.
  const std::size_t index_bytes = entries_bytes + channels_bytes + hashes_bytes;
  out.block_size_ = index_bytes + bytes;
  if (out.block_size_ == 0) return out;
  out.block_ = std::make_unique_for_overwrite<std::byte[]>(out.block_size_);
  std::byte* block = out.block_.get();
  char* text_out = reinterpret_cast<char*>(block + index_bytes);
  if (whole_source) std::memcpy(text_out, source_.data(), source_.size());
  const char* source_start = source_.data();
  // With the whole source copied, a view is only moved to the same offset in the copy and text_out
  // stays put. Otherwise the text is appended and text_out advances, using up the bytes counted
  // above.
  const auto take = [&](std::string_view view) -> std::string_view {
    if (view.empty()) return {};
    if (whole_source) return {text_out + (view.data() - source_start), view.size()};
    std::memcpy(text_out, view.data(), view.size());
    std::string_view copied(text_out, view.size());
    text_out += view.size();
    return copied;
  };
  auto* entries = reinterpret_cast<TextEntry*>(block);
  auto* hashes = reinterpret_cast<std::uint64_t*>(block + entries_bytes + channels_bytes);
  for (std::size_t i = 0; i < kept_texts; ++i) {
    const Text& text = texts[order[i].second];
    const std::string_view key = take(text.key);
    const std::string_view value = take(text.value);
    std::construct_at(entries + i, TextEntry{key, value});
    // The sort key is stored so that lookups can search without hashing the stored keys again.
    hashes[i] = order[i].first;
  }
  if (kept_texts != 0) {
    out.entries_ = entries;
    out.hashes_ = hashes;
  }
  auto* channel_entries = reinterpret_cast<ChannelEntry*>(block + entries_bytes);
  for (std::size_t i = 0; i < kept_channels; ++i) {
    std::construct_at(channel_entries + i,
                      ChannelEntry{channels[i].number, take(channels[i].text)});
  }
  if (kept_channels != 0) out.channels_ = channel_entries;
  out.name_ = take(name_);
  return out;
}

}  // namespace detail

}  // namespace tarnwick::protobuf_messages
