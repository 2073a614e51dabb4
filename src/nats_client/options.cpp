/*
 * Builds the client library's options for one connection from the configuration. It picks one
 * login, leaves in the shared link state what the signing callbacks need later, then sets the
 * callbacks, reconnection, TLS and URL. The first library call that fails ends the build with a
 * scrubbed error, and the options made so far are freed by their owning pointer.
 */
#include "nats_client/options.h"

#include <variant>

#include "nats_client/library_error.h"
#include "nats_client/link.h"

namespace tarnwick::nats_client::detail {

namespace {

// The client library gives up reconnecting after 60 attempts unless told otherwise; the probe
// must find its server again however long it was away.
constexpr int kReconnectForever = -1;

}  // namespace

std::string connect_url(const config::NatsUrl& url) {
  return url.scheme() + "://" + url.host() + ":" + std::to_string(url.connect_port());
}

// Returns from the enclosing function on failure, so it fits only a function that returns a
// std::expected of the library error and has a `redactor` in scope. The do/while makes it a single
// statement, which lets it follow an `if` without braces.
#define TARNWICK_NATS_TRY(call)                                      \
  do {                                                               \
    const natsStatus try_status_ = (call);                           \
    if (try_status_ != NATS_OK) {                                    \
      return std::unexpected(library_error(try_status_, &redactor)); \
    }                                                                \
  } while (false)

std::expected<OptionsPtr, Error> make_options(const config::NatsConfig& config,
                                              const std::optional<Credentials>& credentials,
                                              bool retry_first, LinkState& state, void* closure,
                                              const Redactor& redactor) {
  natsOptions* raw_options = nullptr;
  TARNWICK_NATS_TRY(natsOptions_Create(&raw_options));
  // Ownership is taken before the next call that can fail, so each later early return destroys the
  // options.
  OptionsPtr options(raw_options);
  natsOptions* opts = options.get();

  // The configured kind of authentication decides first. With user and password both empty, the
  // URL's login is used; if that is missing too, no login is set, and `credentials` is not looked
  // at in this branch.
  if (const auto* login = std::get_if<config::UserPassword>(&config.authentication)) {
    if (!login->user.empty() || !login->password.empty()) {
      TARNWICK_NATS_TRY(
          natsOptions_SetUserInfo(opts, login->user.c_str(), login->password.c_str()));
    } else if (!config.url.username().empty() || config.url.password()) {
      // Escapes are resolved because the library gets the login as plain text: "p%40ss" in the URL
      // is passed as "p@ss". A user name without a password is sent with an empty one.
      const std::string user = percent_decode(config.url.username());
      const std::string password = percent_decode(config.url.password().value_or(""));
      TARNWICK_NATS_TRY(natsOptions_SetUserInfo(opts, user.c_str(), password.c_str()));
    }
  } else if (const auto* nkey = std::get_if<config::NKey>(&config.authentication)) {
    state.seed = nkey->seed;
    // The seed is not judged here: one that is no seed fails each connection attempt, and the
    // client reports that as it reports every failed attempt.
    auto public_key = nkey_public_key(nkey->seed);
    const std::string key = public_key ? *public_key : std::string("UNKNOWN");
    TARNWICK_NATS_TRY(natsOptions_SetNKey(opts, key.c_str(), sign_nonce, closure));
  } else if (credentials) {
    // The callbacks registered below receive only `closure`, so the token and the seed have to be
    // in `state` before a connection made from these options asks for them.
    state.jwt = credentials->jwt;
    state.seed = credentials->seed;
    TARNWICK_NATS_TRY(
        natsOptions_SetUserCredentialsCallbacks(opts, user_jwt, closure, sign_nonce, closure));
  }

  TARNWICK_NATS_TRY(natsOptions_SetName(opts, config.client_name.c_str()));
  // A first connection that succeeds late and a later reconnection both arrive at `on_connected`.
  TARNWICK_NATS_TRY(natsOptions_SetRetryOnFailedConnect(opts, retry_first, on_connected, closure));
  TARNWICK_NATS_TRY(natsOptions_SetMaxReconnect(opts, kReconnectForever));
  TARNWICK_NATS_TRY(natsOptions_SetDisconnectedCB(opts, on_disconnected, closure));
  TARNWICK_NATS_TRY(natsOptions_SetReconnectedCB(opts, on_connected, closure));
  TARNWICK_NATS_TRY(natsOptions_SetClosedCB(opts, on_closed, closure));
  TARNWICK_NATS_TRY(natsOptions_SetLameDuckModeCB(opts, on_lame_duck, closure));
  TARNWICK_NATS_TRY(natsOptions_SetErrorHandler(opts, on_error, closure));
  if (config.url.scheme() == "tls") TARNWICK_NATS_TRY(natsOptions_SetSecure(opts, true));
  if (config.server_ca) {
    TARNWICK_NATS_TRY(natsOptions_LoadCATrustedCertificates(opts, config.server_ca->c_str()));
  }
  const std::string url = connect_url(config.url);
  TARNWICK_NATS_TRY(natsOptions_SetURL(opts, url.c_str()));
  return options;
}

#undef TARNWICK_NATS_TRY

}  // namespace tarnwick::nats_client::detail
