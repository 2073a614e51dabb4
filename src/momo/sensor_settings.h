#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protobuf_messages/compact_sensor_data.h"
#include "qmk_crypto/crypto.h"

namespace autogen::next {
class SensorDataMessage;
}

namespace tarnwick::momo {

// The module and sensor a job names through its kind key: "<vendor>.<name>.<sensor>". Both views
// borrow from the settings they were read from.
struct SensorKind {
  std::string_view module_id;    // "<vendor>.<name>", a module key of the store
  std::string_view sensor_name;  // a key of the description's sensors map; may be empty
  friend bool operator==(const SensorKind&, const SensorKind&) = default;
};

// A job's SensorDataMessage with every password decrypted: the sensor data in its compact form
// and the plaintext of each password beside it (wiped when the settings go). It travels by move
// from the probe task through the scheduler to the momo source as one pointer-sized handle;
// copying copies everything. A moved-from SensorSettings may only be assigned to or destroyed.
class SensorSettings {
 public:
  // Decrypts every value of `passwords` with the run's key, each distinct ciphertext once (values
  // given under several keys share its plaintext). The first failure is returned and
  // nothing decrypted survives: no partly decrypted settings escape.
  static std::expected<SensorSettings, qmk_crypto::CryptoError> from_compact(
      protobuf_messages::CompactSensorData data, const qmk_crypto::PrivateKey& key);

  // The same with the decryption of one received value given (benchmarks of the intake without
  // the key operations, tests). The result must be the plaintext.
  using Decrypt =
      std::function<std::expected<std::string, qmk_crypto::CryptoError>(std::string_view value)>;
  static std::expected<SensorSettings, qmk_crypto::CryptoError> from_compact(
      protobuf_messages::CompactSensorData data, const Decrypt& decrypt);
  // The same for the generated message.
  static std::expected<SensorSettings, qmk_crypto::CryptoError> from_message(
      autogen::next::SensorDataMessage message, const qmk_crypto::PrivateKey& key);

  // Wraps a message whose passwords are already plaintext (tests, and settings built by the probe
  // itself). Nothing is decrypted; the message's password values are moved out, not copied.
  static SensorSettings from_decrypted(autogen::next::SensorDataMessage message);

  SensorSettings(const SensorSettings& other);
  SensorSettings& operator=(const SensorSettings& other);
  SensorSettings(SensorSettings&& other) noexcept;
  SensorSettings& operator=(SensorSettings&& other) noexcept;
  ~SensorSettings();

  // True only when settings["simulate"] is exactly "1".
  bool is_simulate() const;
  // settings["host"] when the key is present (the empty value included).
  std::optional<std::string_view> host() const;
  // From "checkkind", else "metascan", else "sensorkind": the first key present decides, even when
  // its value is malformed.
  std::optional<SensorKind> kind() const;
  std::string_view name() const;
  // The value of a settings key, borrowed from the settings.
  std::optional<std::string_view> setting(std::string_view key) const;

  // The whole message with plaintext passwords, for the rare readers that need the generated
  // class. The copy holds the secrets: its holder must not keep or show it.
  autogen::next::SensorDataMessage message() const;

  // The settings blob of the plug-in calls: the whole message, passwords in plaintext, in one
  // buffer of its exact size. Encoded anew for every call.
  std::vector<std::uint8_t> encode() const;

  // "SensorSettings(" + the message's debug form + ")"; never shows passwords or persistent values.
  std::string debug() const;

  // Field-by-field equality of the messages (maps as sets).
  friend bool operator==(const SensorSettings& a, const SensorSettings& b);

 private:
  struct State;
  explicit SensorSettings(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::momo
