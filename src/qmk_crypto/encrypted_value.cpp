#include "qmk_crypto/encrypted_value.h"

#include <optional>

#include "qmk_crypto/base64.h"

namespace tarnwick::qmk_crypto {
namespace {

constexpr std::size_t kNonceSize = 12;

std::expected<std::vector<std::uint8_t>, CryptoError> decode_piece(std::string_view piece) {
  auto bytes = base64_decode(piece);
  if (!bytes) return std::unexpected(CryptoError{CryptoErrorKind::DecodeError, bytes.error()});
  return std::move(*bytes);
}

// The next "|"-separated piece, or nothing when the text has no further piece.
std::optional<std::string_view> next_piece(std::string_view& rest, bool& exhausted) {
  // The flag tells an empty last piece from no piece: "a|" yields "a", then "", then nothing.
  if (exhausted) return std::nullopt;
  const auto bar = rest.find('|');
  std::string_view piece = rest.substr(0, bar);
  if (bar == std::string_view::npos) {
    exhausted = true;
    rest = {};
  } else {
    rest.remove_prefix(bar + 1);
  }
  return piece;
}

CryptoError parsing_error() { return CryptoError{CryptoErrorKind::HybridParsingError, {}}; }

}  // namespace

std::expected<EncryptedValue, CryptoError> EncryptedValue::parse(std::string_view text) {
  // Empty text counts as the RSA form and parses to an empty ciphertext.
  if (text.empty() || text.front() != '@') {
    auto bytes = decode_piece(text);
    if (!bytes) return std::unexpected(bytes.error());
    return EncryptedValue{Rsa{std::move(*bytes)}};
  }

  // Only the first three pieces are read; anything after a third "|" is never looked at.
  std::string_view rest = text.substr(1);
  bool exhausted = false;
  Aes aes;

  auto key_piece = next_piece(rest, exhausted);
  // The first call always yields a piece, so no check is needed. For "@" alone it is empty and
  // decodes to an empty key; the missing nonce then causes the error.
  auto key = decode_piece(*key_piece);
  if (!key) return std::unexpected(key.error());
  aes.encrypted_key = std::move(*key);

  auto nonce_piece = next_piece(rest, exhausted);
  if (!nonce_piece) return std::unexpected(parsing_error());
  auto nonce = decode_piece(*nonce_piece);
  if (!nonce) return std::unexpected(nonce.error());
  if (nonce->size() != kNonceSize) return std::unexpected(parsing_error());
  aes.nonce = std::move(*nonce);

  auto cipher_piece = next_piece(rest, exhausted);
  if (!cipher_piece) return std::unexpected(parsing_error());
  auto cipher = decode_piece(*cipher_piece);
  if (!cipher) return std::unexpected(cipher.error());
  aes.ciphertext = std::move(*cipher);

  return EncryptedValue{std::move(aes)};
}

}  // namespace tarnwick::qmk_crypto
