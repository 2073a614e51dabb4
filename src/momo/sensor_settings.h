#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmk_crypto/crypto.h"

namespace autogen::next {
class SensorDataMessage;
}

namespace momo::sensor_settings {

// The module and sensor a job names through its kind key: "<vendor>.<name>.<sensor>". Both views
// borrow from the settings they were read from.
struct Kind {
  std::string_view module_id;    // "<vendor>.<name>", a module key of the store
  std::string_view sensor_name;  // a key of the description's sensors map; may be empty
  friend bool operator==(const Kind&, const Kind&) = default;
};

// A job's SensorDataMessage with every password decrypted. It travels by move from the probe task
// through the scheduler to the momo source as one pointer-sized handle; copying copies the whole
// message. A moved-from SensorSettings may only be assigned to or destroyed.
class SensorSettings {
 public:
  // Decrypts every value of `passwords` with the run's key. The first failure is returned and the
  // message is discarded: no partly decrypted settings escape.
  static std::expected<SensorSettings, qmk_crypto::CryptoError> from_message(
      autogen::next::SensorDataMessage message, const qmk_crypto::PrivateKey& key);

  // Wraps a message whose passwords are already plaintext (tests, and settings built by the probe
  // itself). Nothing is decrypted.
  static SensorSettings from_decrypted(autogen::next::SensorDataMessage message);

  SensorSettings(const SensorSettings& other);
  SensorSettings& operator=(const SensorSettings& other);
  SensorSettings(SensorSettings&&) noexcept;
  SensorSettings& operator=(SensorSettings&&) noexcept;
  ~SensorSettings();

  // True only when settings["simulate"] is exactly "1".
  bool is_simulate() const;
  // settings["host"] when the key is present (the empty value included).
  std::optional<std::string_view> host() const;
  // From "checkkind", else "metascan", else "sensorkind": the first key present decides, even when
  // its value is malformed.
  std::optional<Kind> kind() const;

  const autogen::next::SensorDataMessage& message() const { return *message_; }

  // The settings blob of the plug-in calls: the whole message, passwords in plaintext. Encoded
  // anew for every call.
  std::vector<std::uint8_t> encode() const;

  // "SensorSettings(" + the message's debug form + ")"; never shows passwords or persistent values.
  std::string debug() const;

  // Field-by-field equality of the messages (maps as sets).
  friend bool operator==(const SensorSettings& a, const SensorSettings& b);

 private:
  explicit SensorSettings(std::unique_ptr<autogen::next::SensorDataMessage> message);
  std::unique_ptr<autogen::next::SensorDataMessage> message_;
};

}  // namespace momo::sensor_settings
