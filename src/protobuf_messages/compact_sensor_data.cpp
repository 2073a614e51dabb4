#include "protobuf_messages/compact_sensor_data.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "next.pb.h"
#include "qmk_logger/debug_text.h"

namespace protobuf_messages {

namespace {

// A scratch that grew past this is released after use rather than kept by the thread.
constexpr std::size_t kKeptScratchEntries = 4096;

std::size_t varint_len(std::uint64_t value) {
  std::size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

std::uint8_t* put_varint(std::uint64_t value, std::uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

std::uint8_t* put_delimited(std::uint8_t key, std::string_view bytes, std::uint8_t* out) {
  *out++ = key;
  out = put_varint(bytes.size(), out);
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// int32 values are sign-extended to 64 bits on the wire.
std::uint64_t channel_key(std::int32_t number) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
}

std::size_t text_entry_len(const TextEntry& entry) {
  return 2 + varint_len(entry.key.size()) + entry.key.size() + varint_len(entry.value.size()) +
         entry.value.size();
}

std::size_t channel_entry_len(const ChannelEntry& entry) {
  return 2 + varint_len(channel_key(entry.number)) + varint_len(entry.text.size()) +
         entry.text.size();
}

std::size_t field_len(std::size_t inner) { return 1 + varint_len(inner) + inner; }

std::string_view rebase(std::string_view view, const std::byte* from, std::byte* to) {
  if (view.empty()) return {};
  const auto offset = reinterpret_cast<const std::byte*>(view.data()) - from;
  return {reinterpret_cast<const char*>(to + offset), view.size()};
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  qmk_logger::append_debug_escaped(out, text);
  out += '"';
}

}  // namespace

std::size_t sensor_data_encoded_len(const SensorDataParts& parts) {
  std::size_t total = 0;
  for (const auto* map : {&parts.settings, &parts.persistent}) {
    for (const TextEntry& entry : *map) total += field_len(text_entry_len(entry));
  }
  for (const ChannelEntry& entry : parts.channels) total += field_len(channel_entry_len(entry));
  for (const TextEntry& entry : parts.passwords) total += field_len(text_entry_len(entry));
  if (!parts.name.empty()) total += field_len(parts.name.size());
  return total;
}

void encode_sensor_data(const SensorDataParts& parts, std::uint8_t* out) {
  const auto text_map = [&out](std::uint8_t key, std::span<const TextEntry> map) {
    for (const TextEntry& entry : map) {
      *out++ = key;
      out = put_varint(text_entry_len(entry), out);
      out = put_delimited(0x0A, entry.key, out);
      out = put_delimited(0x12, entry.value, out);
    }
  };
  text_map(0x0A, parts.settings);
  text_map(0x12, parts.persistent);
  for (const ChannelEntry& entry : parts.channels) {
    *out++ = 0x1A;
    out = put_varint(channel_entry_len(entry), out);
    *out++ = 0x08;
    out = put_varint(channel_key(entry.number), out);
    out = put_delimited(0x12, entry.text, out);
  }
  text_map(0x22, parts.passwords);
  if (!parts.name.empty()) put_delimited(0x2A, parts.name, out);
}

CompactSensorData::CompactSensorData(const CompactSensorData& other) { copy_from(other); }

CompactSensorData& CompactSensorData::operator=(const CompactSensorData& other) {
  if (this != &other) {
    CompactSensorData copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CompactSensorData::CompactSensorData(CompactSensorData&& other) noexcept
    : block_(std::move(other.block_)),
      block_size_(std::exchange(other.block_size_, 0)),
      entries_(std::exchange(other.entries_, nullptr)),
      channels_(std::exchange(other.channels_, nullptr)),
      hashes_(std::exchange(other.hashes_, nullptr)),
      settings_count_(std::exchange(other.settings_count_, 0)),
      persistent_count_(std::exchange(other.persistent_count_, 0)),
      passwords_count_(std::exchange(other.passwords_count_, 0)),
      channels_count_(std::exchange(other.channels_count_, 0)),
      name_(std::exchange(other.name_, {})) {}

CompactSensorData& CompactSensorData::operator=(CompactSensorData&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    block_size_ = std::exchange(other.block_size_, 0);
    entries_ = std::exchange(other.entries_, nullptr);
    channels_ = std::exchange(other.channels_, nullptr);
    hashes_ = std::exchange(other.hashes_, nullptr);
    settings_count_ = std::exchange(other.settings_count_, 0);
    persistent_count_ = std::exchange(other.persistent_count_, 0);
    passwords_count_ = std::exchange(other.passwords_count_, 0);
    channels_count_ = std::exchange(other.channels_count_, 0);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

void CompactSensorData::copy_from(const CompactSensorData& other) {
  settings_count_ = other.settings_count_;
  persistent_count_ = other.persistent_count_;
  passwords_count_ = other.passwords_count_;
  channels_count_ = other.channels_count_;
  block_size_ = other.block_size_;
  if (block_size_ == 0) return;
  block_ = std::make_unique_for_overwrite<std::byte[]>(block_size_);
  std::memcpy(block_.get(), other.block_.get(), block_size_);
  // The index holds views into the block: point them at the copy.
  const std::byte* from = other.block_.get();
  std::byte* to = block_.get();
  const std::size_t texts = settings_count_ + persistent_count_ + passwords_count_;
  auto* entries = reinterpret_cast<TextEntry*>(to);
  for (std::size_t i = 0; i < texts; ++i) {
    std::construct_at(entries + i, TextEntry{rebase(other.entries_[i].key, from, to),
                                             rebase(other.entries_[i].value, from, to)});
  }
  auto* channels = reinterpret_cast<ChannelEntry*>(to + texts * sizeof(TextEntry));
  for (std::size_t i = 0; i < channels_count_; ++i) {
    std::construct_at(channels + i, ChannelEntry{other.channels_[i].number,
                                                 rebase(other.channels_[i].text, from, to)});
  }
  if (texts != 0) {
    entries_ = entries;
    hashes_ = reinterpret_cast<const std::uint64_t*>(
        to + (reinterpret_cast<const std::byte*>(other.hashes_) - from));
  }
  if (channels_count_ != 0) channels_ = channels;
  name_ = rebase(other.name_, from, to);
}

CompactSensorData CompactSensorData::from_message(const autogen::next::SensorDataMessage& message) {
  using Map = detail::SensorDataBuilder::Map;
  detail::SensorDataBuilder builder;
  for (const auto& [key, value] : message.settings()) builder.add_text(Map::Settings, key, value);
  for (const auto& [key, value] : message.persistent()) {
    builder.add_text(Map::Persistent, key, value);
  }
  for (const auto& [key, value] : message.passwords()) builder.add_text(Map::Passwords, key, value);
  for (const auto& [number, text] : message.channels()) builder.add_channel(number, text);
  builder.set_name(message.name());
  return builder.build();
}

autogen::next::SensorDataMessage CompactSensorData::to_message() const {
  autogen::next::SensorDataMessage message;
  const auto fill = [](google::protobuf::Map<std::string, std::string>& map,
                       std::span<const TextEntry> entries) {
    for (const TextEntry& entry : entries) {
      map.try_emplace(std::string(entry.key), std::string(entry.value));
    }
  };
  fill(*message.mutable_settings(), settings());
  fill(*message.mutable_persistent(), persistent());
  fill(*message.mutable_passwords(), passwords());
  auto& channels = *message.mutable_channels();
  for (const ChannelEntry& entry : this->channels()) {
    channels.try_emplace(entry.number, std::string(entry.text));
  }
  message.set_name(std::string(name_));
  return message;
}

std::optional<std::string_view> CompactSensorData::find_in(std::size_t first, std::size_t count,
                                                           std::uint64_t map,
                                                           std::string_view key) const {
  if (count == 0) return std::nullopt;
  // As the builder orders them: the map in the top bits, then the key's hash.
  const std::uint64_t hash = map << 62 | detail::key_hash(key) >> 2;
  const std::uint64_t* hashes = hashes_ + first;
  std::size_t i = static_cast<std::size_t>(std::lower_bound(hashes, hashes + count, hash) - hashes);
  for (; i < count && hashes[i] == hash; ++i) {
    if (entries_[first + i].key == key) return entries_[first + i].value;
  }
  return std::nullopt;
}

std::optional<std::string_view> CompactSensorData::find_setting(std::string_view key) const {
  return find_in(0, settings_count_, 0, key);
}

std::optional<std::string_view> CompactSensorData::find_persistent(std::string_view key) const {
  return find_in(settings_count_, persistent_count_, 1, key);
}

std::optional<std::string_view> CompactSensorData::find_password(std::string_view key) const {
  return find_in(settings_count_ + persistent_count_, passwords_count_, 2, key);
}

std::string CompactSensorData::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

void CompactSensorData::append_debug(std::string& out) const {
  // Keys in byte order, as the generic rendering shows every map.
  std::vector<const TextEntry*> sorted;
  sorted.reserve(settings_count_);
  for (const TextEntry& entry : settings()) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const TextEntry* a, const TextEntry* b) { return a->key < b->key; });
  out += "SensorDataMessage { settings: {";
  bool first = true;
  for (const TextEntry* entry : sorted) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, entry->key);
    out += ": ";
    append_quoted(out, entry->value);
  }
  out += "}, channels: {";
  first = true;
  for (const ChannelEntry& entry : channels()) {
    if (!first) out += ", ";
    first = false;
    char buffer[16];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, entry.number);
    out.append(buffer, ec == std::errc() ? end : buffer);
    out += ": ";
    append_quoted(out, entry.text);
  }
  out += "}, name: ";
  append_quoted(out, name_);
  out += " }";
}

bool operator==(const CompactSensorData& a, const CompactSensorData& b) {
  return std::ranges::equal(a.settings(), b.settings()) &&
         std::ranges::equal(a.persistent(), b.persistent()) &&
         std::ranges::equal(a.passwords(), b.passwords()) &&
         std::ranges::equal(a.channels(), b.channels()) && a.name() == b.name();
}

namespace detail {

namespace {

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
  reset();
  if (scratch_->texts.capacity() > kKeptScratchEntries) {
    scratch_->texts.shrink_to_fit();
    scratch_->order.shrink_to_fit();
  }
  if (scratch_->channels.capacity() > kKeptScratchEntries) scratch_->channels.shrink_to_fit();
  scratch_->busy = false;
}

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
    order[i] = {static_cast<std::uint64_t>(texts[i].map) << 62 | texts[i].hash >> 2,
                static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&texts](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const std::string_view key_a = texts[a.second].key;
    const std::string_view key_b = texts[b.second].key;
    if (key_a.size() != key_b.size()) return key_a.size() < key_b.size();
    if (const int bytes = key_a.compare(key_b); bytes != 0) return bytes < 0;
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
    if (i + 1 < order.size() && order[i + 1].first == order[i].first &&
        texts[order[i + 1].second].key == text.key) {
      continue;
    }
    order[kept_texts++] = order[i];
    ++counts[static_cast<std::size_t>(text.map)];
    bytes += text.key.size() + text.value.size();
  }
  std::size_t kept_channels = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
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
  const std::size_t index_bytes = entries_bytes + channels_bytes + hashes_bytes;
  out.block_size_ = index_bytes + bytes;
  if (out.block_size_ == 0) return out;
  out.block_ = std::make_unique_for_overwrite<std::byte[]>(out.block_size_);
  std::byte* block = out.block_.get();
  char* text_out = reinterpret_cast<char*>(block + index_bytes);
  if (whole_source) std::memcpy(text_out, source_.data(), source_.size());
  const char* source_start = source_.data();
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

}  // namespace protobuf_messages
