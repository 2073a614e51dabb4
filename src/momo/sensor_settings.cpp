#include "momo/sensor_settings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protobuf_messages/next.h"

namespace tarnwick::momo {
namespace {

using Message = autogen::next::SensorDataMessage;
using protobuf_messages::CompactSensorData;
using protobuf_messages::TextEntry;

// Overwrites a text that held a secret before its memory is released: its whole buffer, since a
// swap or clear only shortens a short (in-object) text and leaves its old bytes behind.
void wipe_text(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

void wipe_all(std::vector<std::string>& texts) {
  for (std::string& text : texts) wipe_text(text);
  texts.clear();
}

// The value of the first kind key present: "checkkind", then "metascan", then "sensorkind".
std::optional<std::string_view> kind_value(const CompactSensorData& data) {
  for (const char* key : {"checkkind", "metascan", "sensorkind"}) {
    if (auto found = data.find_setting(key)) return found;
  }
  return std::nullopt;
}

// The password entries with their plaintext values; the views borrow from both.
std::vector<TextEntry> plaintext_entries(const CompactSensorData& data,
                                         const std::vector<std::string>& passwords) {
  std::vector<TextEntry> entries;
  entries.reserve(passwords.size());
  const auto keys = data.passwords();
  for (std::size_t i = 0; i < passwords.size(); ++i) entries.push_back({keys[i].key, passwords[i]});
  return entries;
}

}  // namespace

// The password values in `data` are the received ciphertexts (or empty): the plaintexts are only
// in `passwords`, one per entry of data.passwords(), in the same order.
struct SensorSettings::State {
  CompactSensorData data;
  std::vector<std::string> passwords;

  State(CompactSensorData data_in, std::vector<std::string> passwords_in)
      : data(std::move(data_in)), passwords(std::move(passwords_in)) {}
  State(const State&) = default;
  State& operator=(const State&) = delete;
  ~State() { wipe_all(passwords); }
};

SensorSettings::SensorSettings(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<SensorSettings, qmk_crypto::CryptoError> SensorSettings::from_compact(
    CompactSensorData data, const qmk_crypto::PrivateKey& key) {
  return from_compact(std::move(data), [&key](std::string_view value) {
    auto parsed = qmk_crypto::EncryptedValue::parse(value);
    if (!parsed) {
      return std::expected<std::string, qmk_crypto::CryptoError>(std::unexpect,
                                                                 std::move(parsed.error()));
    }
    return qmk_crypto::decrypt(key, *parsed);
  });
}

std::expected<SensorSettings, qmk_crypto::CryptoError> SensorSettings::from_compact(
    CompactSensorData data, const Decrypt& decrypt) {
  std::vector<std::string> passwords;
  // Reserved up front: a growing vector would leave copies of plaintexts in freed memory.
  passwords.reserve(data.passwords().size());
  // A request may give one ciphertext under many keys (aliases in YAML make that cheap to send):
  // each distinct value costs one private-key operation, not one per use.
  std::unordered_map<std::string_view, std::size_t> decrypted_at;
  decrypted_at.reserve(data.passwords().size());
  for (const TextEntry& entry : data.passwords()) {
    const auto [seen, first] = decrypted_at.try_emplace(entry.value, passwords.size());
    if (!first) {
      passwords.push_back(passwords[seen->second]);
      continue;
    }
    auto decrypted = decrypt(entry.value);
    if (!decrypted) {
      // Nothing partly decrypted may survive in freed memory either.
      wipe_all(passwords);
      return std::unexpected(std::move(decrypted.error()));
    }
    passwords.emplace_back().swap(*decrypted);
    wipe_text(*decrypted);
  }
  return SensorSettings(std::make_unique<State>(std::move(data), std::move(passwords)));
}

std::expected<SensorSettings, qmk_crypto::CryptoError> SensorSettings::from_message(
    Message message, const qmk_crypto::PrivateKey& key) {
  return from_compact(CompactSensorData::from_message(message), key);
}

SensorSettings SensorSettings::from_decrypted(Message message) {
  // The plaintexts are moved out of the message, so that its compact form holds none of them.
  std::vector<std::pair<std::string_view, std::string>> taken;
  taken.reserve(message.passwords().size());
  for (auto& [name, value] : *message.mutable_passwords()) {
    taken.emplace_back(std::string_view(name), std::string()).second.swap(value);
    wipe_text(value);
  }
  // Sorted by index, not in place: moving a short text leaves its bytes in the old place.
  std::vector<std::size_t> by_name(taken.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(),
            [&taken](std::size_t a, std::size_t b) { return taken[a].first < taken[b].first; });
  CompactSensorData data = CompactSensorData::from_message(message);
  std::vector<std::string> passwords;
  passwords.reserve(taken.size());
  for (const TextEntry& entry : data.passwords()) {
    const std::size_t found = *std::lower_bound(
        by_name.begin(), by_name.end(), entry.key,
        [&taken](std::size_t item, std::string_view wanted) { return taken[item].first < wanted; });
    passwords.emplace_back().swap(taken[found].second);
    wipe_text(taken[found].second);
  }
  return SensorSettings(std::make_unique<State>(std::move(data), std::move(passwords)));
}

SensorSettings::SensorSettings(const SensorSettings& other)
    : state_(other.state_ ? std::make_unique<State>(*other.state_) : nullptr) {}

SensorSettings& SensorSettings::operator=(const SensorSettings& other) {
  if (this != &other) state_ = other.state_ ? std::make_unique<State>(*other.state_) : nullptr;
  return *this;
}

SensorSettings::SensorSettings(SensorSettings&&) noexcept = default;
SensorSettings& SensorSettings::operator=(SensorSettings&&) noexcept = default;
SensorSettings::~SensorSettings() = default;

bool SensorSettings::is_simulate() const { return state_->data.find_setting("simulate") == "1"; }

std::optional<std::string_view> SensorSettings::host() const {
  return state_->data.find_setting("host");
}

std::optional<SensorKind> SensorSettings::kind() const {
  std::optional<std::string_view> value = kind_value(state_->data);
  if (!value) return std::nullopt;
  const std::size_t first = value->find('.');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const std::size_t second = value->find('.', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  const std::size_t third = value->find('.', second + 1);
  const std::size_t sensor_end = third == std::string_view::npos ? value->size() : third;
  return SensorKind{value->substr(0, second), value->substr(second + 1, sensor_end - second - 1)};
}

std::string_view SensorSettings::name() const { return state_->data.name(); }

std::optional<std::string_view> SensorSettings::setting(std::string_view key) const {
  return state_->data.find_setting(key);
}

Message SensorSettings::message() const {
  Message message = state_->data.to_message();
  auto& passwords = *message.mutable_passwords();
  const auto keys = state_->data.passwords();
  for (std::size_t i = 0; i < state_->passwords.size(); ++i) {
    passwords[std::string(keys[i].key)] = state_->passwords[i];
  }
  return message;
}

std::vector<std::uint8_t> SensorSettings::encode() const {
  const std::vector<TextEntry> plaintexts = plaintext_entries(state_->data, state_->passwords);
  protobuf_messages::SensorDataParts parts = state_->data.parts();
  parts.passwords = plaintexts;
  std::vector<std::uint8_t> out(protobuf_messages::sensor_data_encoded_len(parts));
  protobuf_messages::encode_sensor_data(parts, out.data());
  return out;
}

std::string SensorSettings::debug() const { return "SensorSettings(" + state_->data.debug() + ")"; }

bool operator==(const SensorSettings& a, const SensorSettings& b) {
  if (!a.state_ || !b.state_) return a.state_ == b.state_;
  const CompactSensorData& x = a.state_->data;
  const CompactSensorData& y = b.state_->data;
  // The compact forms list equal maps in the same order; the password values compared are the
  // plaintexts, whatever ciphertexts they came from.
  return std::ranges::equal(x.settings(), y.settings()) &&
         std::ranges::equal(x.persistent(), y.persistent()) &&
         std::ranges::equal(x.channels(), y.channels()) && x.name() == y.name() &&
         std::ranges::equal(
             x.passwords(), y.passwords(),
             [](const TextEntry& p, const TextEntry& q) { return p.key == q.key; }) &&
         a.state_->passwords == b.state_->passwords;
}

}  // namespace tarnwick::momo
