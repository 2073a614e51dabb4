/*
 * Encodes sensor data to protobuf wire format, and copies, searches, compares and renders the
 * compact form that keeps its index and texts in one block. The index is made of views into that
 * same block, so a move can hand the block over as it is while a copy must point each view at the
 * new block. Lookups rely on the order the builder gave the entries: settings, persistent and
 * passwords in one array, each part sorted by a key that starts with the map's number. Conversion
 * from a message goes through the builder too, so it yields that same order.
 */
#include "protobuf_messages/compact_sensor_data.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "next.pb.h"
#include "protobuf_messages/varint_len.h"
#include "qmk_logger/debug_text.h"

namespace tarnwick::protobuf_messages {

namespace {

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// becomes AC 02. Returns the position after the last byte, as put_delimited does, so that writes
// can be chained.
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
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// int32 values are sign-extended to 64 bits on the wire.
std::uint64_t channel_key(std::int32_t number) {
  // The step through int64 does the sign extension: -1 becomes 64 one bits and takes ten varint
  // bytes, while 5 takes one.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
}

// The 2 counts one key byte for each of the two members. The entry a: b gives 2 + 1 + 1 + 1 + 1 =
// 6, and field_len then adds its own key byte and length byte for 8 in all. An empty key or value
// still costs its key byte and a zero length.
std::size_t text_entry_len(const TextEntry& entry) {
  return 2 + varint_len(entry.key.size()) + entry.key.size() + varint_len(entry.value.size()) +
         entry.value.size();
}

std::size_t channel_entry_len(const ChannelEntry& entry) {
  return 2 + varint_len(channel_key(entry.number)) + varint_len(entry.text.size()) +
         entry.text.size();
}

std::size_t field_len(std::size_t inner) { return 1 + varint_len(inner) + inner; }

// Keeps a view's distance from the start of its block: a text 40 bytes into the old block is found
// 40 bytes into the new one. Empty views are left out because they may point nowhere, which would
// make the distance meaningless.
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

// Must count just what encode_sensor_data writes, including the omission of an empty name, since
// the caller sizes the output by this sum and the encoder does no bounds checks. A change to one
// needs the same change in the other.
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
  // Captures the output position by reference, so each map continues where the previous field
  // ended. The entry a: b under key 0A is written as 0A 06 0A 01 61 12 01 62.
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
  // The name is the last field, so the returned position is not needed.
  if (!parts.name.empty()) put_delimited(0x2A, parts.name, out);
}

CompactSensorData::CompactSensorData(const CompactSensorData& other) { copy_from(other); }

// Copies into a temporary first: if the allocation throws, the target still has its old content.
CompactSensorData& CompactSensorData::operator=(const CompactSensorData& other) {
  if (this != &other) {
    CompactSensorData copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The block changes owner but not address, so the views taken from the other object stay valid.
// Its pointers, counts and name are cleared because they would otherwise refer to a block it no
// longer owns.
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
    // This frees the target's former block, so views handed out from it earlier end here.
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

// Expects a freshly constructed target: an index pointer is set only when there are entries for
// it, and is otherwise left at its initial null.
void CompactSensorData::copy_from(const CompactSensorData& other) {
  settings_count_ = other.settings_count_;
  persistent_count_ = other.persistent_count_;
  passwords_count_ = other.passwords_count_;
  channels_count_ = other.channels_count_;
  block_size_ = other.block_size_;
  // A size of zero means there are no entries and no name, so the counts copied above are all zero
  // as well.
  if (block_size_ == 0) return;
  block_ = std::make_unique_for_overwrite<std::byte[]>(block_size_);
  // Texts and hashes are right after this plain copy as they hold no pointers; the entries still
  // view the other block until they are rebuilt below.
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
    // The hashes lie at the same distance from the start in both blocks.
    hashes_ = reinterpret_cast<const std::uint64_t*>(
        to + (reinterpret_cast<const std::byte*>(other.hashes_) - from));
  }
  if (channels_count_ != 0) channels_ = channels;
  name_ = rebase(other.name_, from, to);
}

CompactSensorData CompactSensorData::from_message(const autogen::next::SensorDataMessage& message) {
  using Map = detail::SensorDataBuilder::Map;
  // The builder holds views into the message's strings, which outlive it here. No source is set,
  // as these strings do not share one buffer, so build() copies them one by one; it also sorts, so
  // the iteration order of protobuf's maps does not matter.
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

// Searches the entries from first to first + count, which must be the range of the given map. The
// view returned points into the block and lasts as long as the block does.
std::optional<std::string_view> CompactSensorData::find_in(std::size_t first, std::size_t count,
                                                           std::uint64_t map,
                                                           std::string_view key) const {
  if (count == 0) return std::nullopt;
  // As the builder orders them: the map in the top bits, then the key's hash.
  const std::uint64_t hash = map << 62 | detail::key_hash(key) >> 2;
  const std::uint64_t* hashes = hashes_ + first;
  // Hashes and entries run in parallel, so a position found in one is valid in the other.
  // Different keys can share a sort key, hence the walk over equal hashes with a comparison of the
  // key itself.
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
  // The ranges follow each other: with 3 settings and 2 persistent entries, persistent starts at 3
  // and passwords at 5. The map numbers 0, 1 and 2 must match the values of the builder's Map
  // enum.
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
    // The longest int32 value, -2147483648, has 11 characters.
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

// Comparing element by element is enough because the builder's order depends only on the keys,
// even where hashes collide. Block sizes are not compared: equal values may differ there,
// depending on how their texts were copied.
bool operator==(const CompactSensorData& a, const CompactSensorData& b) {
  return std::ranges::equal(a.settings(), b.settings()) &&
         std::ranges::equal(a.persistent(), b.persistent()) &&
         std::ranges::equal(a.passwords(), b.passwords()) &&
         std::ranges::equal(a.channels(), b.channels()) && a.name() == b.name();
}

}  // namespace tarnwick::protobuf_messages
