#include "momo/sensor_settings.h"

#include <openssl/crypto.h>

#include "protobuf_messages/codec.h"
#include "protobuf_messages/debug_string.h"
#include "protobuf_messages/equality.h"
#include "protobuf_messages/next.h"

namespace momo::sensor_settings {
namespace {

using Message = autogen::next::SensorDataMessage;

// Overwrites a text that held a secret before its memory is released.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe_passwords(Message& message) {
  for (auto& [name, value] : *message.mutable_passwords()) wipe(value);
}

// The value of the first kind key present: "checkkind", then "metascan", then "sensorkind".
std::optional<std::string_view> kind_value(const Message& message) {
  const auto& settings = message.settings();
  for (const char* key : {"checkkind", "metascan", "sensorkind"}) {
    if (auto found = settings.find(key); found != settings.end()) {
      return std::string_view(found->second);
    }
  }
  return std::nullopt;
}

}  // namespace

SensorSettings::SensorSettings(std::unique_ptr<Message> message) : message_(std::move(message)) {}

std::expected<SensorSettings, qmk_crypto::CryptoError> SensorSettings::from_message(
    Message message, const qmk_crypto::PrivateKey& key) {
  auto owned = std::make_unique<Message>(std::move(message));
  for (auto& [name, value] : *owned->mutable_passwords()) {
    auto parsed = qmk_crypto::EncryptedValue::parse(value);
    auto decrypted = parsed ? qmk_crypto::decrypt(key, *parsed)
                            : std::expected<std::string, qmk_crypto::CryptoError>(
                                  std::unexpect, std::move(parsed.error()));
    if (!decrypted) {
      // Nothing partly decrypted may survive in freed memory either.
      wipe_passwords(*owned);
      return std::unexpected(std::move(decrypted.error()));
    }
    value.swap(*decrypted);
    wipe(*decrypted);
  }
  return SensorSettings(std::move(owned));
}

SensorSettings SensorSettings::from_decrypted(Message message) {
  return SensorSettings(std::make_unique<Message>(std::move(message)));
}

SensorSettings::SensorSettings(const SensorSettings& other)
    : message_(std::make_unique<Message>(*other.message_)) {}

SensorSettings& SensorSettings::operator=(const SensorSettings& other) {
  if (this != &other) message_ = std::make_unique<Message>(*other.message_);
  return *this;
}

SensorSettings::SensorSettings(SensorSettings&&) noexcept = default;
SensorSettings& SensorSettings::operator=(SensorSettings&&) noexcept = default;

SensorSettings::~SensorSettings() {
  if (message_) wipe_passwords(*message_);
}

bool SensorSettings::is_simulate() const {
  const auto& settings = message_->settings();
  auto found = settings.find("simulate");
  return found != settings.end() && found->second == "1";
}

std::optional<std::string_view> SensorSettings::host() const {
  const auto& settings = message_->settings();
  auto found = settings.find("host");
  if (found == settings.end()) return std::nullopt;
  return std::string_view(found->second);
}

std::optional<Kind> SensorSettings::kind() const {
  std::optional<std::string_view> value = kind_value(*message_);
  if (!value) return std::nullopt;
  const std::size_t first = value->find('.');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const std::size_t second = value->find('.', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  const std::size_t third = value->find('.', second + 1);
  const std::size_t sensor_end = third == std::string_view::npos ? value->size() : third;
  return Kind{value->substr(0, second), value->substr(second + 1, sensor_end - second - 1)};
}

std::vector<std::uint8_t> SensorSettings::encode() const {
  return protobuf_messages::encode_to_vec(*message_);
}

std::string SensorSettings::debug() const {
  return "SensorSettings(" + protobuf_messages::debug_string(*message_) + ")";
}

bool operator==(const SensorSettings& a, const SensorSettings& b) {
  if (!a.message_ || !b.message_) return a.message_ == b.message_;
  return protobuf_messages::equals(*a.message_, *b.message_);
}

}  // namespace momo::sensor_settings
