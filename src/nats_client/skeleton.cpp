// Placeholder bodies while the connection is being built: every operation fails clearly.
#include "nats_client/client.h"
#include "nats_client/connect.h"
#include "nats_client/subscription.h"

namespace tarnwick::nats {

namespace detail {
// Completes the type the header only declares; it has no members, so subject() and id() below
// return fixed values.
struct SubscriptionCore {};
struct Connection {};
}  // namespace detail

namespace {
// One shared error, so that each operation returning an Error fails with the same status and text.
Error not_built() { return Error{1, "the NATS client is not built yet"}; }
}  // namespace

// The members of Subscription are defined in subscription.cpp too, so a program can link just one
// of the two files.
Subscription::Subscription(std::shared_ptr<detail::SubscriptionCore> core,
                           runtime::Receiver<Message> messages)
    : core_(std::move(core)), messages_(std::move(messages)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;
std::optional<Message> Subscription::try_next() {
  auto item = messages_.try_recv();
  if (!item) return std::nullopt;
  return std::move(*item);
}
boost::asio::awaitable<std::optional<Message>> Subscription::next() {
  co_return co_await messages_.recv();
}
// A closed queue may still hold messages, so both conditions are needed.
bool Subscription::ended() const { return messages_.is_closed() && messages_.empty(); }
const std::string& Subscription::subject() const {
  // The function returns a reference, so the empty string must outlive the call; a static one
  // does.
  static const std::string none;
  return none;
}
std::uint64_t Subscription::id() const { return 0; }

boost::asio::awaitable<std::expected<Subscription, Error>> Client::subscribe(std::string) {
  // As in the other coroutines here, the error reaches the caller only when the result is awaited.
  co_return std::unexpected(not_built());
}
std::expected<void, Error> Client::publish(std::string_view, const Headers&, std::string_view) {
  return std::unexpected(not_built());
}
std::expected<void, Error> Client::respond(const Message&, const Headers&, std::string_view) {
  return std::unexpected(not_built());
}
std::uint64_t Client::max_payload() const { return 0; }
// With this answer Heartbeat::publish skips its work before it gets to Client::publish, so the
// heartbeat logs no publication errors.
bool Client::is_connected() const { return false; }
boost::asio::awaitable<std::expected<void, Error>> Client::jetstream_publish(std::string, Headers,
                                                                             std::string) {
  co_return std::unexpected(not_built());
}
std::chrono::seconds Client::request_timeout() const { return std::chrono::seconds(0); }

boost::asio::awaitable<std::expected<NatsClient, Error>> connect(config::NatsConfig) {
  co_return std::unexpected(not_built());
}

}  // namespace tarnwick::nats
