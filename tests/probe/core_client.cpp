/*
 * Drives the nats.c library synchronously for tests. A connection is opened on construction, and
 * subscriptions are kept under their subject, so that next_reply can find one by name and the
 * destructor can release them. Subscribing and sending both flush, which makes the order of calls
 * hold at the server: a subject must be listened to before anything is sent that it should catch.
 * Most library failures become exceptions through check, while a failed wait becomes an empty
 * result.
 */
#include "core_client.h"

#include <cstdlib>
#include <stdexcept>

namespace probe::testing {

namespace {

void check(natsStatus status, const char* what) {
  if (status != NATS_OK) {
    throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
  }
}

}  // namespace

CoreClient::CoreClient(const std::string& url) {
  check(natsConnection_ConnectTo(&connection_, url.c_str()), "connect");
}

CoreClient::~CoreClient() {
  // Subscriptions belong to the connection, so they are released before it.
  for (auto& [inbox, subscription] : inboxes_) natsSubscription_Destroy(subscription);
  natsConnection_Destroy(connection_);
}

std::string CoreClient::new_inbox() {
  natsInbox* inbox = nullptr;
  check(natsInbox_Create(&inbox), "inbox");
  // The name is copied because the library's string is freed on the next line.
  std::string name(inbox);
  natsInbox_Destroy(inbox);
  listen(name);
  return name;
}

void CoreClient::listen(const std::string& subject) {
  natsSubscription* subscription = nullptr;
  check(natsConnection_SubscribeSync(&subscription, connection_, subject.c_str()), "subscribe");
  check(natsConnection_Flush(connection_), "flush");
  inboxes_.emplace_back(subject, subscription);
}

void CoreClient::send(const std::string& subject, std::string_view payload,
                      const std::string& reply,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  natsMsg* message = nullptr;
  check(natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                       payload.data(), static_cast<int>(payload.size())),
        "message");
  for (const auto& [name, value] : headers) {
    natsMsgHeader_Add(message, name.c_str(), value.c_str());
  }
  // The status is kept and checked after the message is destroyed, since check may throw and would
  // leak it.
  const natsStatus published = natsConnection_PublishMsg(connection_, message);
  natsMsg_Destroy(message);
  check(published, "publish");
  check(natsConnection_Flush(connection_), "flush");
}

std::optional<Reply> CoreClient::next_reply(const std::string& inbox,
                                            std::chrono::milliseconds limit) {
  natsSubscription* subscription = nullptr;
  for (auto& [name, sub] : inboxes_) {
    if (name == inbox) subscription = sub;
  }
  if (subscription == nullptr) throw std::runtime_error("unknown inbox " + inbox);
  natsMsg* message = nullptr;
  // A timeout and any other failure look the same to the caller: nullopt.
  if (natsSubscription_NextMsg(&message, subscription, limit.count()) != NATS_OK) {
    return std::nullopt;
  }
  Reply reply;
  reply.subject = natsMsg_GetSubject(message);
  reply.payload.assign(natsMsg_GetData(message), natsMsg_GetDataLength(message));
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char** values = nullptr;
      int value_count = 0;
      if (natsMsgHeader_Values(message, keys[i], &values, &value_count) == NATS_OK) {
        for (int j = 0; j < value_count; ++j) reply.headers.emplace_back(keys[i], values[j]);
        // Just the array is freed; the strings belong to the message, which must therefore live
        // until they are copied.
        free(values);
      }
    }
    free(keys);
  }
  natsMsg_Destroy(message);
  return reply;
}

std::optional<Reply> CoreClient::request(const std::string& subject, std::string_view payload,
                                         std::chrono::milliseconds limit) {
  // The inbox is subscribed and flushed before the request goes out, so even an immediate reply
  // finds it.
  const std::string inbox = new_inbox();
  send(subject, payload, inbox);
  return next_reply(inbox, limit);
}

}  // namespace probe::testing
