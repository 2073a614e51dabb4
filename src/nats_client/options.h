#pragma once

// The client library's options for one connection of the configuration: the login, the name,
// reconnection for ever, the callbacks, TLS and the URL.

#include <nats/nats.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "nats_client/credentials.h"
#include "nats_client/error.h"
#include "nats_client/redact.h"

namespace tarnwick::nats_client::detail {

struct LinkState;

struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

// The URL the library connects to: scheme, host and the port (the default one when the
// configured URL has none). Credentials never go into it, they are set as options, so that the
// library's own texts cannot show the password.
std::string connect_url(const config::NatsUrl& url);

// The options of one library connection of `config`. The login is the configured user and
// password, else the URL's (percent-decoded), else the NKey seed, else the credentials file's
// JWT and seed; the secrets the callbacks sign with go into `state`, and every callback gets
// `closure` (the box of `state`). `retry_first`: the library keeps trying in the background
// when its first attempt fails. Loads the CA file, so it blocks. A failure is the library's,
// scrubbed by `redactor`.
std::expected<OptionsPtr, Error> make_options(const config::NatsConfig& config,
                                              const std::optional<Credentials>& credentials,
                                              bool retry_first, LinkState& state, void* closure,
                                              const Redactor& redactor);

}  // namespace tarnwick::nats_client::detail
