#include "nats_client/credentials.h"

#include <nats/nats.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "nats_client/nkey.h"

namespace tarnwick::nats_client::detail {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Six characters are required so that the two runs of dashes cannot overlap: "-----" starts and
// ends with "---" but is no marker.
bool is_marker(std::string_view line) {
  return line.size() >= 6 && line.starts_with("---") && line.ends_with("---");
}

}  // namespace

std::expected<Credentials, std::string> parse_credentials(std::string_view text) {
  std::optional<std::string> jwt;
  std::optional<std::string> seed;
  // What the next content line belongs to: 'j' for the JWT, 's' for the seed, 0 for nothing.
  char wanted = 0;
  std::size_t at = 0;
  // The bound is inclusive, and a line without a newline sets `at` to size + 1, so the last line
  // is still read and the loop then ends.
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    const std::string_view line =
        trim(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.empty()) continue;
    if (is_marker(line)) {
      // An END marker also clears this, so an empty block cannot claim a line that follows it.
      wanted = 0;
      if (line.find("BEGIN") != std::string_view::npos) {
        // The first block of each kind wins: once `jwt` is set, a later JWT block leaves `wanted`
        // at 0 and its content is skipped.
        if (line.find("JWT") != std::string_view::npos && !jwt) wanted = 'j';
        if (line.find("SEED") != std::string_view::npos && !seed) wanted = 's';
      }
      continue;
    }
    if (wanted == 'j') jwt = std::string(line);
    if (wanted == 's') seed = std::string(line);
    // One content line per block is taken; further lines before the next marker are ignored.
    wanted = 0;
  }
  if (!jwt) return std::unexpected("no user JWT found");
  if (!seed) return std::unexpected("no user seed found");
  return Credentials{std::move(*jwt), std::move(*seed)};
}

std::expected<Credentials, Error> load_credentials(const std::filesystem::path& path) {
  auto failure = [&](const std::string& cause) {
    return std::unexpected(Error{NATS_ERR, "loading creds file '" + path.string() + "': " + cause});
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because building the message may call functions that change errno.
    const int code = errno;
    return failure(std::error_code(code, std::generic_category()).message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const int code = errno;
    // Unlike a plain memset, this call is not optimised away, although the buffer is about to die.
    OPENSSL_cleanse(text.data(), text.size());
    return failure(std::error_code(code, std::generic_category()).message());
  }
  auto parsed = parse_credentials(text);
  // The parsed result owns copies of its strings, so the buffer can go before either return below.
  OPENSSL_cleanse(text.data(), text.size());
  if (!parsed) return failure(parsed.error());
  return std::move(*parsed);
}

std::expected<std::string, std::string> nkey_public_key(std::string_view seed) {
  auto raw = base32_decode(seed);
  if (!raw) return std::unexpected("the NKey seed is not base32");
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{*raw};
  const std::vector<std::uint8_t>& bytes = *raw;
  if (bytes.size() != 36) return std::unexpected("the NKey seed has the wrong length");
  const std::uint16_t sum = static_cast<std::uint16_t>(bytes[34] | (bytes[35] << 8));
  if (crc16(std::span(bytes.data(), 34)) != sum) {
    return std::unexpected("the NKey seed's check sum does not match");
  }
  if ((bytes[0] & 0xF8) != kSeedPrefix) return std::unexpected("the NKey is not a seed");
  // The first two bytes hold the seed prefix and the key type's prefix, five bits each.
  const auto type_prefix = static_cast<std::uint8_t>(((bytes[0] & 0x07) << 5) | (bytes[1] >> 3));
  static constexpr std::array kTypes = {config::KeyPairType::Server,   config::KeyPairType::Cluster,
                                        config::KeyPairType::Operator, config::KeyPairType::Account,
                                        config::KeyPairType::User,     config::KeyPairType::Module,
                                        config::KeyPairType::Service,  config::KeyPairType::Curve};
  for (const config::KeyPairType type : kTypes) {
    if (public_prefix(type) != type_prefix) continue;
    auto public_key = ed25519_public_key(std::span<const std::uint8_t, 32>(bytes.data() + 2, 32));
    if (!public_key) return std::unexpected(public_key.error().display());
    return encode_public(type, *public_key);
  }
  return std::unexpected("the NKey seed has an unknown key type");
}

}  // namespace tarnwick::nats_client::detail
