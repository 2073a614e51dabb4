/*
 * Checks how sensor settings are built, read, printed, copied, moved and encoded. The lookup tests
 * build them from plaintext maps, while the decryption tests encrypt passwords under a key pair
 * shared by the run and pass the message on, either as a protobuf message or in the compact form
 * decoded from wire bytes. The results are then compared with the known plaintexts, with an
 * expected message or with the expected error kind. A sensor kind only refers to text that the
 * settings own, so the tests keep the settings in a local variable while they read it.
 */
#include "momo/sensor_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "protobuf_messages/codec.h"
#include "protobuf_messages/compact_job_request.h"
#include "protobuf_messages/equality.h"
#include "protobuf_messages/next.h"
#include "qmk_crypto/testing.h"

namespace tarnwick::momo {

namespace {

using momo::SensorKind;
using momo::SensorSettings;
using qmk_crypto::CryptoErrorKind;

// The key pair is generated on the first call and kept until the process ends. Encryption and
// decryption have to meet the same key, so a fresh pair on each call would make the ciphertexts
// undecryptable.
const qmk_crypto::PrivateKey& run_key() {
  static const qmk_crypto::PrivateKey key = qmk_crypto::generate_key_pair();
  return key;
}

// Fills only the settings map. Passwords, persistent data, channels and the name stay empty until
// a test adds them.
autogen::next::SensorDataMessage message_with(const std::map<std::string, std::string>& settings) {
  autogen::next::SensorDataMessage message;
  for (const auto& [key, value] : settings) (*message.mutable_settings())[key] = value;
  return message;
}

// Takes the path without a key: nothing is decrypted, so a failure in a test that uses only this
// helper can't come from the cryptography.
SensorSettings settings_with(const std::map<std::string, std::string>& settings) {
  return SensorSettings::from_decrypted(message_with(settings));
}

// An empty `kind` means that the lookup must find nothing. The expected texts are owned strings,
// since the rows outlive the settings that are built from them.
struct KindCase {
  const char* name;
  std::map<std::string, std::string> settings;
  std::optional<std::pair<std::string, std::string>> kind;  // module id, sensor name
};

// The rows fix two rules. The first key present in the order checkkind, metascan, sensorkind
// decides alone, even when its value is malformed. That value is cut at the dots: pieces one and
// two form the module id and must not be empty, piece three is the sensor name and may be empty,
// and the rest is dropped. So "a.b.c.d" gives "a.b" and "c", while "a.b" has no third piece and
// gives nothing.
TEST(MomoSensorSettings, SensorKind) {
  using P = std::pair<std::string, std::string>;
  const KindCase cases[] = {
      {"three pieces", {{"sensorkind", "acme.ping.ping_v2"}}, P{"acme.ping", "ping_v2"}},
      {"a fourth piece is dropped", {{"sensorkind", "a.b.c.d"}}, P{"a.b", "c"}},
      {"a final dot gives an empty sensor", {{"sensorkind", "a.b."}}, P{"a.b", ""}},
      {"two pieces", {{"sensorkind", "a.b"}}, std::nullopt},
      {"empty vendor", {{"sensorkind", ".b.c"}}, std::nullopt},
      {"empty name", {{"sensorkind", "a..c"}}, std::nullopt},
      {"empty value", {{"sensorkind", ""}}, std::nullopt},
      {"one piece", {{"sensorkind", "abc"}}, std::nullopt},
      {"no kind key", {{"host", "h"}, {"kind", "a.b.c"}}, std::nullopt},
      {"checkkind decides even when malformed",
       {{"sensorkind", "x.y.z"}, {"checkkind", "single"}},
       std::nullopt},
      {"metascan before sensorkind",
       {{"metascan", "m.n.scan"}, {"sensorkind", "x.y.z"}},
       P{"m.n", "scan"}},
      {"checkkind before metascan",
       {{"checkkind", "c.k.connect"}, {"metascan", "m.n.scan"}},
       P{"c.k", "connect"}},
      {"a malformed metascan hides sensorkind",
       {{"metascan", "m"}, {"sensorkind", "x.y.z"}},
       std::nullopt},
      {"non-ascii pieces", {{"sensorkind", "vé.nd.sö"}}, P{"vé.nd", "sö"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings need a name here: the kind read below holds views into their text, which would
    // dangle if the settings were a temporary.
    const SensorSettings settings = settings_with(c.settings);
    const std::optional<SensorKind> kind = settings.kind();
    // This has to be an ASSERT, because the block below dereferences the expected kind whenever
    // the actual one is present. It leaves the whole test, so the rows after a mismatch are not
    // run.
    ASSERT_EQ(kind.has_value(), c.kind.has_value());
    if (kind) {
      EXPECT_EQ(kind->module_id, c.kind->first);
      EXPECT_EQ(kind->sensor_name, c.kind->second);
    }
  }
}

// Only the exact text "1" turns simulation on; there is no trimming, number parsing or reading of
// "true". For the host, a key with an empty value is not the same as a missing key: the first
// gives an empty string, the second gives no value.
TEST(MomoSensorSettings, SimulateAndHost) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool simulate;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"simulate 1", {{"simulate", "1"}}, true, std::nullopt},
      {"simulate 1 with a space", {{"simulate", "1 "}}, false, std::nullopt},
      {"simulate with a leading space", {{"simulate", " 1"}}, false, std::nullopt},
      {"simulate TRUE", {{"simulate", "TRUE"}}, false, std::nullopt},
      {"simulate true", {{"simulate", "true"}}, false, std::nullopt},
      {"simulate 01", {{"simulate", "01"}}, false, std::nullopt},
      {"nothing", {}, false, std::nullopt},
      {"a host", {{"host", "10.0.0.7"}}, false, "10.0.0.7"},
      {"an empty host is present", {{"host", ""}}, false, ""},
      {"host and simulate", {{"host", "h"}, {"simulate", "1"}}, true, "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SensorSettings settings = settings_with(c.settings);
    EXPECT_EQ(settings.is_simulate(), c.simulate);
    const auto host = settings.host();
    // Comparing presence first tells an empty host from an absent one, and guards the dereference
    // of the expected host below.
    ASSERT_EQ(host.has_value(), c.host.has_value());
    if (host) {
      EXPECT_EQ(*host, *c.host);
    }
  }
}

TEST(MomoSensorSettings, FromMessageDecryptsEveryPasswordInBothForms) {
  autogen::next::SensorDataMessage message = message_with({{"sensorkind", "a.b.c"}});
  message.set_name("ping");
  (*message.mutable_persistent())["kept"] = "as is";
  (*message.mutable_channels())[-1] = "minus one";
  (*message.mutable_passwords())["rsa"] = qmk_crypto::testing::encrypt_rsa(run_key(), "s3cret");
  (*message.mutable_passwords())["hybrid"] =
      qmk_crypto::testing::encrypt_hybrid(run_key(), std::string(600, 'h'));
  (*message.mutable_passwords())["empty"] = qmk_crypto::testing::encrypt_rsa(run_key(), "");

  // Success covers the whole message: one password that can't be decrypted would give an error
  // instead of settings.
  auto settings = SensorSettings::from_message(message, run_key());
  ASSERT_TRUE(settings.has_value()) << settings.error().debug();
  const auto& decrypted = settings->message();
  EXPECT_EQ(decrypted.passwords().at("rsa"), "s3cret");
  EXPECT_EQ(decrypted.passwords().at("hybrid"), std::string(600, 'h'));
  EXPECT_EQ(decrypted.passwords().at("empty"), "");
  // The count shows that the password with an empty plaintext keeps its entry and that no entry
  // was added.
  EXPECT_EQ(decrypted.passwords().size(), 3u);
  EXPECT_EQ(decrypted.name(), "ping");
  EXPECT_EQ(decrypted.settings().at("sensorkind"), "a.b.c");
  EXPECT_EQ(decrypted.persistent().at("kept"), "as is");
  EXPECT_EQ(decrypted.channels().at(-1), "minus one");
}

TEST(MomoSensorSettings, EmptyPasswordsNeedNoKey) {
  // A key of another run would fail every decryption; with nothing to decrypt it is not used.
  const qmk_crypto::PrivateKey other = qmk_crypto::generate_key_pair();
  auto settings = SensorSettings::from_message(message_with({{"host", "h"}}), other);
  ASSERT_TRUE(settings.has_value());
  // Comparing the optional with a text also fails when the host is absent, so no separate check
  // for presence is needed.
  EXPECT_EQ(settings->host(), "h");
}

// Each row stops at a different stage: base64 decoding, the RSA step, splitting the "@" form into
// its pieces, and the UTF-8 check of the plaintext. The last row decrypts correctly and is still
// refused, because its bytes FF FE are not valid UTF-8.
TEST(MomoSensorSettings, FromMessageFailsWithTheFailingValuesError) {
  struct Case {
    const char* name;
    std::string value;
    CryptoErrorKind kind;
  };
  const Case cases[] = {
      {"not base64", "not base64!", CryptoErrorKind::DecodeError},
      {"another run's key", qmk_crypto::testing::encrypt_rsa(qmk_crypto::generate_key_pair(), "x"),
       CryptoErrorKind::RsaError},
      {"hybrid form without pieces", "@", CryptoErrorKind::HybridParsingError},
      {"plaintext not utf-8", qmk_crypto::testing::encrypt_rsa(run_key(), "\xff\xfe"),
       CryptoErrorKind::Utf8Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good password stands beside the bad one, so the test also shows that a value that decrypts
    // doesn't hide the failure of another.
    autogen::next::SensorDataMessage message;
    (*message.mutable_passwords())["good"] = qmk_crypto::testing::encrypt_rsa(run_key(), "fine");
    (*message.mutable_passwords())["bad"] = c.value;
    auto settings = SensorSettings::from_message(message, run_key());
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind, c.kind);
  }
}

// The debug text shows the settings map and the name, but neither the passwords nor the persistent
// data. The password is decrypted before the text is made, so its plaintext is really held by the
// object when the search for it comes up empty.
TEST(MomoSensorSettings, DebugFormHidesSecrets) {
  autogen::next::SensorDataMessage message = message_with({{"host", "visible-host"}});
  message.set_name("visible-name");
  (*message.mutable_persistent())["state"] = "persistent-secret";
  (*message.mutable_passwords())["pw"] =
      qmk_crypto::testing::encrypt_hybrid(run_key(), "decrypted-secret");
  auto settings = SensorSettings::from_message(message, run_key());
  ASSERT_TRUE(settings.has_value());
  const std::string debug = settings->debug();
  EXPECT_TRUE(debug.starts_with("SensorSettings(")) << debug;
  EXPECT_TRUE(debug.ends_with(")")) << debug;
  EXPECT_NE(debug.find("visible-host"), std::string::npos) << debug;
  EXPECT_NE(debug.find("visible-name"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("decrypted-secret"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("persistent-secret"), std::string::npos) << debug;
}

// Unlike the debug text, the encoded bytes carry the password in the clear along with the
// persistent data. Decoding them again as an ordinary message shows that they are in the standard
// wire form.
TEST(MomoSensorSettings, EncodingCarriesPlaintextPasswordsAndEveryMap) {
  autogen::next::SensorDataMessage message = message_with({{"sensorkind", "a.b.c"}});
  (*message.mutable_persistent())["p"] = "q";
  (*message.mutable_channels())[3] = "cpu";
  (*message.mutable_passwords())["pw"] = qmk_crypto::testing::encrypt_rsa(run_key(), "plain");
  message.set_name("n");
  auto settings = SensorSettings::from_message(message, run_key());
  ASSERT_TRUE(settings.has_value());

  const std::vector<std::uint8_t> blob = settings->encode();
  auto decoded = protobuf_messages::decode<autogen::next::SensorDataMessage>(
      std::span<const std::uint8_t>(blob));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->passwords().at("pw"), "plain");
  EXPECT_EQ(decoded->persistent().at("p"), "q");
  EXPECT_EQ(decoded->channels().at(3), "cpu");
  EXPECT_EQ(decoded->settings().at("sensorkind"), "a.b.c");
  EXPECT_EQ(decoded->name(), "n");
}

// Commands carry settings by move through bounded queues: one pointer, not a whole message.
static_assert(sizeof(SensorSettings) == sizeof(void*));

TEST(MomoSensorSettings, CopiesAreDeep) {
  SensorSettings original = settings_with({{"sensorkind", "a.b.c"}});
  SensorSettings copy = original;
  EXPECT_EQ(copy, original);
  // The copy's texts are its own, not views of the original's.
  EXPECT_NE(copy.kind()->module_id.data(), original.kind()->module_id.data());
  // Replacing the original is the second half of the check: a copy that shared its state would now
  // report "x.y" instead of "a.b".
  original = settings_with({{"sensorkind", "x.y.z"}});
  EXPECT_NE(copy, original);
  ASSERT_TRUE(copy.kind().has_value());
  EXPECT_EQ(copy.kind()->module_id, "a.b");

  SensorSettings moved = std::move(copy);
  EXPECT_EQ(moved.kind()->sensor_name, "c");
}

// The job-request path: the wire bytes decode to the compact form, which is decrypted directly.
TEST(MomoSensorSettings, FromCompactDecryptsTheDecodedRequest) {
  autogen::next::CreateJobRequestV5 request;
  // A reference into the request, not a copy. It still holds the ciphertexts further down, where
  // it serves as the base of the expected message and as input for the second way of building the
  // settings.
  auto& data = *request.mutable_data();
  (*data.mutable_settings())["sensorkind"] = "acme.ping.ping_v2";
  (*data.mutable_settings())["host"] = "10.1.2.3";
  (*data.mutable_persistent())["state"] = "kept";
  (*data.mutable_channels())[7] = "latency";
  (*data.mutable_passwords())["rsa"] = qmk_crypto::testing::encrypt_rsa(run_key(), "s3cret");
  (*data.mutable_passwords())["hybrid"] =
      qmk_crypto::testing::encrypt_hybrid(run_key(), std::string(700, 'h'));
  (*data.mutable_passwords())["empty"] = qmk_crypto::testing::encrypt_rsa(run_key(), "");
  data.set_name("Ping");
  request.mutable_interval()->set_seconds(60);
  const std::vector<std::uint8_t> bytes = protobuf_messages::encode_to_vec(request);

  auto decoded = protobuf_messages::decode_create_job_request_v5(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  ASSERT_TRUE(decoded->data.has_value());
  // The decoded data is moved in, so it must not be read after this call. The request that the
  // bytes were made from is untouched.
  auto settings = SensorSettings::from_compact(std::move(*decoded->data), run_key());
  ASSERT_TRUE(settings.has_value()) << settings.error().debug();

  // Only the three passwords are replaced in this copy, so the comparison below also proves that
  // the settings, persistent data, channels and name came through unchanged.
  autogen::next::SensorDataMessage expected = data;
  (*expected.mutable_passwords())["rsa"] = "s3cret";
  (*expected.mutable_passwords())["hybrid"] = std::string(700, 'h');
  (*expected.mutable_passwords())["empty"] = "";
  EXPECT_EQ(settings->message(), expected);
  EXPECT_EQ(settings->host(), "10.1.2.3");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(settings->kind(), (SensorKind{"acme.ping", "ping_v2"}));
  EXPECT_EQ(settings->name(), "Ping");
  // The same plaintexts from other ciphertexts, or given as plaintext, are the same settings.
  EXPECT_EQ(*settings, SensorSettings::from_decrypted(expected));
  auto again = SensorSettings::from_message(data, run_key());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*settings, *again);
  (*expected.mutable_passwords())["rsa"] = "other";
  // One different plaintext is enough to make two settings unequal, so passwords take part in the
  // comparison.
  EXPECT_NE(*settings, SensorSettings::from_decrypted(expected));

  // The plug-in blob is the whole message with the plaintexts, in a buffer of its exact size.
  const std::vector<std::uint8_t> blob = settings->encode();
  EXPECT_EQ(blob.capacity(), blob.size());
  auto blob_message = protobuf_messages::decode<autogen::next::SensorDataMessage>(
      std::span<const std::uint8_t>(blob));
  ASSERT_TRUE(blob_message.has_value());
  EXPECT_EQ(*blob_message, settings->message());
  const std::string debug = settings->debug();
  EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("kept"), std::string::npos) << debug;
}

TEST(MomoSensorSettings, FromCompactFailsOnAnyBadValueAndKeepsNothing) {
  // Whichever order the values are decrypted in, a bad one fails the whole settings.
  for (const char* bad_key : {"a", "m", "z", "password_9"}) {
    SCOPED_TRACE(bad_key);
    autogen::next::SensorDataMessage message;
    // The good keys run from "password_0" to "password_7". In sorted order "a" and "m" come before
    // them, "password_9" and "z" after them, so the bad value is tried at both ends.
    for (int i = 0; i < 8; ++i) {
      (*message.mutable_passwords())["password_" + std::to_string(i)] =
          qmk_crypto::testing::encrypt_rsa(run_key(), "fine " + std::to_string(i));
    }
    (*message.mutable_passwords())[bad_key] = "not base64!";
    auto settings = SensorSettings::from_compact(
        protobuf_messages::CompactSensorData::from_message(message), run_key());
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind, CryptoErrorKind::DecodeError);
    // Good values may already have been decrypted when the bad one fails. Their plaintexts, such
    // as "fine 0", must not show up in the error text.
    EXPECT_EQ(settings.error().debug().find("fine"), std::string::npos);
  }
}

TEST(MomoSensorSettings, FromDecryptedTakesThePlaintextsAndMovesStayValid) {
  autogen::next::SensorDataMessage message = message_with({{"sensorkind", "a.b.c"}});
  for (int i = 0; i < 20; ++i) {
    (*message.mutable_passwords())["pw" + std::to_string(i)] = "plain " + std::to_string(i);
  }
  // Copied before the settings are built, so that the comparisons don't depend on what the call
  // does with its argument.
  const autogen::next::SensorDataMessage expected = message;
  SensorSettings settings = SensorSettings::from_decrypted(message);
  EXPECT_EQ(settings.message(), expected);
  SensorSettings moved = std::move(settings);
  // These views are taken between two moves. They stay valid only if a move hands over the storage
  // of the texts instead of copying them to a new place.
  const std::optional<SensorKind> kind = moved.kind();
  SensorSettings moved_again = std::move(moved);
  // Views taken before a move still point at the settings' texts.
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->module_id, "a.b");
  EXPECT_EQ(moved_again.kind(), kind);
  EXPECT_EQ(moved_again.message(), expected);
  // `settings` was moved from above. Assigning to it must give it a complete value again.
  settings = moved_again;
  EXPECT_EQ(settings, moved_again);
}

// One ciphertext under many keys costs one decryption; each key still gets its plaintext.
TEST(MomoSensorSettings, EachDistinctCiphertextIsDecryptedOnce) {
  autogen::next::SensorDataMessage message;
  // Encrypted once and reused, so that the thousand entries below hold exactly the same
  // ciphertext.
  const std::string shared = qmk_crypto::testing::encrypt_rsa(run_key(), "shared");
  for (int i = 0; i < 1000; ++i) (*message.mutable_passwords())["p" + std::to_string(i)] = shared;
  (*message.mutable_passwords())["own"] = qmk_crypto::testing::encrypt_rsa(run_key(), "own");
  std::map<std::string, int> decryptions;
  // This form takes a decrypting function in place of a key, which lets the test count the calls
  // for each ciphertext while the real decryption still runs.
  auto settings = SensorSettings::from_compact(
      protobuf_messages::CompactSensorData::from_message(message),
      [&](std::string_view value) -> std::expected<std::string, qmk_crypto::CryptoError> {
        ++decryptions[std::string(value)];
        auto parsed = qmk_crypto::EncryptedValue::parse(value);
        if (!parsed) return std::unexpected(parsed.error());
        return qmk_crypto::decrypt(run_key(), *parsed);
      });
  ASSERT_TRUE(settings);
  // 1001 passwords cost two calls. Comparing the whole map also rules out calls with any other
  // text.
  EXPECT_EQ(decryptions,
            (std::map<std::string, int>{{shared, 1}, {message.passwords().at("own"), 1}}));
  const auto plain = settings->message();
  EXPECT_EQ(plain.passwords().size(), 1001);
  EXPECT_EQ(plain.passwords().at("p0"), "shared");
  EXPECT_EQ(plain.passwords().at("p999"), "shared");
  EXPECT_EQ(plain.passwords().at("own"), "own");
}

}  // namespace

}  // namespace tarnwick::momo
