#pragma once

// The core's side of the probe's request/reply protocol in tests: a plain nats.c connection of
// its own that sends requests with a reply inbox and collects the replies.

#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace probe::testing {

struct Reply {
  std::string subject;
  std::string payload;
  std::vector<std::pair<std::string, std::string>> headers;
};

class CoreClient {
 public:
  // Connects to `url` ("nats://127.0.0.1:<port>"); throws when it cannot.
  explicit CoreClient(const std::string& url);
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;
  ~CoreClient();

  // A fresh inbox subscribed on this connection; replies to it are taken with `next_reply`.
  std::string new_inbox();
  // Subscribes to `subject` (in place once this returns); its messages are taken with
  // `next_reply` too.
  void listen(const std::string& subject);

  // Publishes `payload` on `subject` with `reply` as the reply subject (empty: none) and the
  // given headers, and flushes, so that the server has it when this returns.
  void send(const std::string& subject, std::string_view payload, const std::string& reply = {},
            const std::vector<std::pair<std::string, std::string>>& headers = {});

  // The next message on `inbox`, waiting at most `limit`.
  std::optional<Reply> next_reply(const std::string& inbox,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends a request and waits for its reply.
  std::optional<Reply> request(const std::string& subject, std::string_view payload,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  natsConnection* connection_ = nullptr;
  std::vector<std::pair<std::string, natsSubscription*>> inboxes_;
};

}  // namespace probe::testing
