#include "nats_client/connect.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "nats_client/connection.h"
#include "nats_client/credentials.h"
#include "runtime/blocking_pool.h"

namespace tarnwick::nats {

struct ClientAccess {
  static Client make(std::shared_ptr<detail::Connection> connection) {
    return Client(std::move(connection));
  }
};

namespace {

using detail::CallbackContext;

// The client library gives up reconnecting after 60 attempts unless told otherwise; the probe
// must find its server again however long it was away.
constexpr int kReconnectForever = -1;

// The stream API of the server, and how long a stream call may wait for its answer.
constexpr const char* kJetStreamPrefix = "$JS.API";
constexpr std::int64_t kJetStreamWaitMs = 5000;

CallbackContext& context_of(void* closure) { return *static_cast<CallbackContext*>(closure); }

void on_connected(natsConnection*, void* closure) {
  context_of(closure).sink->report(ConnectionEvent::connected());
}

void on_disconnected(natsConnection*, void* closure) {
  context_of(closure).sink->report(ConnectionEvent::disconnected());
}

void on_lame_duck(natsConnection*, void* closure) {
  context_of(closure).sink->report(ConnectionEvent::lame_duck_mode());
}

// The last callback of a connection: its closure goes with it.
void on_closed(natsConnection* nc, void* closure) {
  auto* context = static_cast<CallbackContext*>(closure);
  // The library gives up on its own only for a reason (a refused login, a failed TLS
  // handshake) that it reports through no other callback.
  const char* last = nullptr;
  if (const natsStatus status = natsConnection_GetLastError(nc, &last); status != NATS_OK) {
    std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(status);
    context->sink->report(ConnectionEvent::client_error(context->sink->redactor().scrub(text)));
  }
  context->sink->report(ConnectionEvent::closed());
  delete context;
}

void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure) {
  auto& sink = *context_of(closure).sink;
  if (status == NATS_SLOW_CONSUMER) {
    sink.report(ConnectionEvent::slow_consumer(sub != nullptr ? natsSubscription_GetID(sub) : 0));
    return;
  }
  const char* last = nullptr;
  natsConnection_GetLastError(nc, &last);
  std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(status);
  text = sink.redactor().scrub(std::move(text));
  // What the server refused (its -ERR lines) against what went wrong in the client.
  if (status == NATS_NOT_PERMITTED || status == NATS_CONNECTION_AUTH_FAILED || status == NATS_ERR) {
    sink.report(ConnectionEvent::server_error(std::move(text)));
  } else {
    sink.report(ConnectionEvent::client_error(std::move(text)));
  }
}

natsStatus user_jwt(char** jwt, char** error_text, void* closure) {
  const std::string& text = context_of(closure).jwt;
  *jwt = strdup(text.c_str());
  if (*jwt == nullptr) {
    *error_text = strdup("out of memory");
    return NATS_NO_MEMORY;
  }
  return NATS_OK;
}

natsStatus sign_nonce(char** error_text, unsigned char** signature, int* length, const char* nonce,
                      void* closure) {
  const natsStatus status = nats_Sign(context_of(closure).seed.c_str(), nonce, signature, length);
  if (status != NATS_OK)
    *error_text = strdup("could not sign the server's nonce with the NKey seed");
  return status;
}

// The URL the library connects to: scheme, host and the port (the default one when the
// configured URL has none). Credentials never go into it; they are set as options.
std::string connect_url(const config::NatsUrl& url) {
  return url.scheme() + "://" + url.host() + ":" + std::to_string(url.connect_port());
}

struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

#define TARNWICK_NATS_TRY(call)                                              \
  do {                                                                       \
    const natsStatus try_status_ = (call);                                   \
    if (try_status_ != NATS_OK)                                              \
      return std::unexpected(detail::library_error(try_status_, &redactor)); \
  } while (false)

// Everything that talks to the library's connect machinery; runs on the blocking pool (the
// first connection attempt and loading the CA file block).
std::expected<std::shared_ptr<detail::Connection>, Error> open_connection(
    const config::NatsConfig& nats, std::optional<detail::Credentials> credentials,
    std::shared_ptr<detail::EventSink> sink) {
  const detail::Redactor& redactor = sink->redactor();
  auto context = std::make_unique<CallbackContext>();
  context->sink = sink;

  natsOptions* raw_options = nullptr;
  TARNWICK_NATS_TRY(natsOptions_Create(&raw_options));
  OptionsPtr options(raw_options);
  natsOptions* opts = options.get();

  if (const auto* login = std::get_if<config::UserPassword>(&nats.authentication)) {
    if (!login->user.empty() || !login->password.empty()) {
      TARNWICK_NATS_TRY(
          natsOptions_SetUserInfo(opts, login->user.c_str(), login->password.c_str()));
    } else if (!nats.url.username().empty() || nats.url.password()) {
      const std::string user = detail::percent_decode(nats.url.username());
      const std::string password = detail::percent_decode(nats.url.password().value_or(""));
      TARNWICK_NATS_TRY(natsOptions_SetUserInfo(opts, user.c_str(), password.c_str()));
    }
  } else if (const auto* nkey = std::get_if<config::NKey>(&nats.authentication)) {
    context->seed = nkey->seed;
    // The seed is not judged here: one that is no seed fails each connection attempt, and the
    // client reports that as it reports every failed attempt.
    auto public_key = detail::nkey_public_key(nkey->seed);
    const std::string key = public_key ? *public_key : std::string("UNKNOWN");
    TARNWICK_NATS_TRY(natsOptions_SetNKey(opts, key.c_str(), sign_nonce, context.get()));
  } else if (credentials) {
    context->jwt = std::move(credentials->jwt);
    context->seed = std::move(credentials->seed);
    TARNWICK_NATS_TRY(natsOptions_SetUserCredentialsCallbacks(opts, user_jwt, context.get(),
                                                              sign_nonce, context.get()));
  }

  TARNWICK_NATS_TRY(natsOptions_SetName(opts, nats.client_name.c_str()));
  TARNWICK_NATS_TRY(natsOptions_SetRetryOnFailedConnect(opts, true, on_connected, context.get()));
  TARNWICK_NATS_TRY(natsOptions_SetMaxReconnect(opts, kReconnectForever));
  TARNWICK_NATS_TRY(natsOptions_SetDisconnectedCB(opts, on_disconnected, context.get()));
  TARNWICK_NATS_TRY(natsOptions_SetReconnectedCB(opts, on_connected, context.get()));
  TARNWICK_NATS_TRY(natsOptions_SetClosedCB(opts, on_closed, context.get()));
  TARNWICK_NATS_TRY(natsOptions_SetLameDuckModeCB(opts, on_lame_duck, context.get()));
  TARNWICK_NATS_TRY(natsOptions_SetErrorHandler(opts, on_error, context.get()));
  if (nats.url.scheme() == "tls") TARNWICK_NATS_TRY(natsOptions_SetSecure(opts, true));
  if (nats.server_ca) {
    TARNWICK_NATS_TRY(natsOptions_LoadCATrustedCertificates(opts, nats.server_ca->c_str()));
  }
  const std::string url = connect_url(nats.url);
  TARNWICK_NATS_TRY(natsOptions_SetURL(opts, url.c_str()));

  natsConnection* nc = nullptr;
  const natsStatus status = natsConnection_Connect(&nc, opts);
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
    // No connection exists, so no callback will ever see the context.
    return std::unexpected(detail::library_error(status, &redactor));
  }
  // From here on the context belongs to the connection's callbacks.
  context.release();
  auto connection = std::make_shared<detail::Connection>();
  connection->nc = nc;
  connection->sink = sink;
  connection->request_timeout = nats.request_timeout;
  if (status == NATS_OK) sink->report_if_first(ConnectionEvent::connected());

  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Prefix = kJetStreamPrefix;
  js_options.Wait = kJetStreamWaitMs;
  TARNWICK_NATS_TRY(natsConnection_JetStream(&connection->js, nc, &js_options));
  return connection;
}

// The event sink of a new connection and the first receiver of its events.
std::pair<std::shared_ptr<detail::EventSink>, NatsEventReceiver> make_sink(
    const config::NatsConfig& nats) {
  detail::Redactor redactor;
  if (const auto& password = nats.url.password()) {
    redactor.add(*password);
    redactor.add(detail::percent_decode(*password));
  }
  if (const auto* login = std::get_if<config::UserPassword>(&nats.authentication)) {
    redactor.add(login->password);
  }
  auto [watch, events] = runtime::make_watch(ConnectionEvent::disconnected());
  // The field `nats_server` shows the URL as configured, but never its password.
  auto sink = std::make_shared<detail::EventSink>(nats.url.redacted_text(), std::move(watch),
                                                  std::move(redactor));
  return {std::move(sink), std::move(events)};
}

#undef TARNWICK_NATS_TRY

}  // namespace

// g++ 12 pairs the coroutine frame's sized delete with a global new it inlined elsewhere and
// reports a mismatch that is not there (the frame's own operator new and delete are used).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::expected<NatsClient, Error>> connect(config::NatsConfig nats) {
  std::optional<detail::Credentials> credentials;
  if (const auto* file = std::get_if<config::CredentialsFile>(&nats.authentication)) {
    auto load = runtime::BlockingPool::global().spawn(
        [path = file->path] { return detail::load_credentials(path); });
    auto loaded = co_await load.wait();
    if (!loaded) {
      Error error{NATS_ERR, loaded.error().display()};
      co_return std::unexpected(std::move(error));
    }
    if (!*loaded) {
      Error error = std::move(loaded->error());
      co_return std::unexpected(std::move(error));
    }
    credentials = std::move(**loaded);
  }

  auto [sink, events] = make_sink(nats);
  auto open = runtime::BlockingPool::global().spawn(
      [nats = std::move(nats), credentials = std::move(credentials), sink]() mutable {
        return open_connection(nats, std::move(credentials), std::move(sink));
      });
  auto opened = co_await open.wait();
  if (!opened) {
    Error error{NATS_ERR, opened.error().display()};
    co_return std::unexpected(std::move(error));
  }
  if (!*opened) {
    Error error = std::move(opened->error());
    co_return std::unexpected(std::move(error));
  }
  Client client = ClientAccess::make(std::move(**opened));
  NatsClient made{std::move(client), std::move(events)};
  co_return made;
}

#pragma GCC diagnostic pop

}  // namespace tarnwick::nats
