#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace autogen::next {
class SensorDataMessage;
}

namespace tarnwick::protobuf_messages {

// One entry of a text-to-text map.
struct TextEntry {
  std::string_view key;
  std::string_view value;
  friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

// One entry of the channels map.
struct ChannelEntry {
  std::int32_t number = 0;
  std::string_view text;
  friend bool operator==(const ChannelEntry&, const ChannelEntry&) = default;
};

// The members of a SensorDataMessage as views, enough to encode one. No map repeats a key.
struct SensorDataParts {
  std::span<const TextEntry> settings;
  std::span<const TextEntry> persistent;
  std::span<const ChannelEntry> channels;
  std::span<const TextEntry> passwords;
  std::string_view name;
};

// The exact length of the encoding that encode_sensor_data writes.
std::size_t sensor_data_encoded_len(const SensorDataParts& parts);
// Writes the encoding of the message into `out`, which holds sensor_data_encoded_len bytes: the
// fields in number order, every map entry with both its key and its value.
void encode_sensor_data(const SensorDataParts& parts, std::uint8_t* out);

namespace detail {
class SensorDataBuilder;
}

// A decoded SensorDataMessage that owns its bytes in one allocation: the index of the entries and
// their texts (views into the same block; a decode copies the received buffer whole when most of
// it is kept, which is one copy in place of one per text). Materialising protobuf's maps
// costs a node and strings per entry; a job request holds dozens of entries and is decoded on the
// probe's hot path. Immutable once built. Each map behaves as protobuf's: one value per key (the
// last one received). A text map lists its entries in an order of its own, the same for equal
// maps (by a hash of the key: ordering by bytes cost more than the rest of the decode); channels
// are in number order. Moves are cheap and keep the views valid; copies copy the block. A
// moved-from value is empty.
class CompactSensorData {
 public:
  CompactSensorData() = default;
  CompactSensorData(const CompactSensorData& other);
  CompactSensorData& operator=(const CompactSensorData& other);
  CompactSensorData(CompactSensorData&& other) noexcept;
  CompactSensorData& operator=(CompactSensorData&& other) noexcept;
  ~CompactSensorData() = default;

  static CompactSensorData from_message(const autogen::next::SensorDataMessage& message);
  // The generated message, for the rare paths that need one.
  autogen::next::SensorDataMessage to_message() const;

  std::span<const TextEntry> settings() const { return {entries_, settings_count_}; }
  std::span<const TextEntry> persistent() const {
    return {entries_ + settings_count_, persistent_count_};
  }
  std::span<const TextEntry> passwords() const {
    return {entries_ + settings_count_ + persistent_count_, passwords_count_};
  }
  std::span<const ChannelEntry> channels() const { return {channels_, channels_count_}; }
  std::string_view name() const { return name_; }

  std::optional<std::string_view> find_setting(std::string_view key) const;
  std::optional<std::string_view> find_persistent(std::string_view key) const;
  std::optional<std::string_view> find_password(std::string_view key) const;

  SensorDataParts parts() const {
    return {settings(), persistent(), channels(), passwords(), name()};
  }

  // The debug rendering of the equivalent message: never shows persistent or passwords.
  std::string debug() const;
  void append_debug(std::string& out) const;

  // Maps as sets (equal sets are listed in the same order), the name by value.
  friend bool operator==(const CompactSensorData& a, const CompactSensorData& b);

 private:
  friend class detail::SensorDataBuilder;

  void copy_from(const CompactSensorData& other);
  std::optional<std::string_view> find_in(std::size_t first, std::size_t count, std::uint64_t map,
                                          std::string_view key) const;

  std::unique_ptr<std::byte[]> block_;
  std::size_t block_size_ = 0;
  const TextEntry* entries_ = nullptr;
  const ChannelEntry* channels_ = nullptr;
  // The sort key of each text entry (its map and the hash of its key), in entry order.
  const std::uint64_t* hashes_ = nullptr;
  std::size_t settings_count_ = 0;
  std::size_t persistent_count_ = 0;
  std::size_t passwords_count_ = 0;
  std::size_t channels_count_ = 0;
  std::string_view name_;
};

namespace detail {

// The order of text entries: a fixed hash of the key (not seeded: a collision only costs a
// comparison of the bytes). Cheap rather than strong: it runs for every entry of every request.
inline std::uint64_t key_hash(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t size = key.size();
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  std::uint64_t hash = (size + 1) * 0xD6E8FEB86659FD93ULL;
  const auto word = [](const unsigned char* q, std::size_t bytes) {
    std::uint64_t value = 0;
    std::memcpy(&value, q, bytes);
    return value;
  };
  if (size >= 8) {
    // Whole words, then the last eight bytes (overlapping the word before when the size is no
    // multiple of eight).
    for (std::size_t i = 0; i + 8 < size; i += 8) hash = (hash ^ word(p + i, 8)) * kMultiplier;
    hash = (hash ^ word(p + size - 8, 8)) * kMultiplier;
  } else if (size >= 4) {
    hash = (hash ^ (word(p, 4) << 32 | word(p + size - 4, 4))) * kMultiplier;
  } else if (size > 0) {
    hash = (hash ^ (std::uint64_t{p[0]} << 16 | std::uint64_t{p[size / 2]} << 8 | p[size - 1])) *
           kMultiplier;
  }
  return hash ^ (hash >> 29);
}

// Collects the entries of a SensorDataMessage as they arrive (views into bytes that outlive the
// builder), repeats included, and then builds the owned form. Entries that repeat a key keep the
// last value.
class SensorDataBuilder {
 public:
  enum class Map : std::uint8_t { Settings, Persistent, Passwords };

  SensorDataBuilder();
  ~SensorDataBuilder();
  SensorDataBuilder(const SensorDataBuilder&) = delete;
  SensorDataBuilder& operator=(const SensorDataBuilder&) = delete;

  void add_text(Map map, std::string_view key, std::string_view value) {
    scratch_->texts.push_back({map, key_hash(key), key, value});
  }
  void add_channel(std::int32_t number, std::string_view text) {
    scratch_->channels.push_back(
        {number, static_cast<std::uint32_t>(scratch_->channels.size()), text});
  }
  void set_name(std::string_view name) { name_ = name; }
  // Every view added lies in `bytes`: the block may then take them with one copy.
  void set_source(std::string_view bytes) { source_ = bytes; }
  // Drops everything collected.
  void reset();

  CompactSensorData build();

  struct Text {
    Map map;
    std::uint64_t hash;
    std::string_view key;
    std::string_view value;
  };
  // `order` is the arrival order, which decides between repeats of a number.
  struct Channel {
    std::int32_t number;
    std::uint32_t order;
    std::string_view text;
  };
  // The collected entries. One per thread is reused, so that building allocates only the result.
  struct Scratch {
    std::vector<Text> texts;  // in arrival order, which decides between repeats of a key
    // The sort order of the texts: the map in the top bits, then the key's hash; and the index.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
    std::vector<Channel> channels;
    bool busy = false;
  };

 private:
  Scratch* scratch_;
  std::unique_ptr<Scratch> own_;  // when the thread's scratch is taken by another builder
  std::string_view name_;
  std::string_view source_;
};

}  // namespace detail

}  // namespace tarnwick::protobuf_messages
