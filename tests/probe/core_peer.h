/*
 * Gives tests a peer on a NATS connection separate from the probe's, so that requests and replies
 * really pass through the server. A test subscribes first, then sends, then takes messages with
 * next(), which blocks the calling thread up to its limit. Subscribing and sending both flush
 * before they return, and failures there are thrown as exceptions. The peer owns its
 * subscriptions, so the pointers it hands out are valid only while it lives.
 */
#pragma once

// The core's side of the probe's NATS protocol for tests: a plain client-library connection of
// its own that sends requests with a reply inbox and headers and reads what comes back.

#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nats_client/message.h"

namespace tarnwick::probe::testing {

struct Received {
  std::string subject;
  tarnwick::nats_client::Headers headers;  // sorted by name
  std::string payload;
};

class CorePeer {
 public:
  explicit CorePeer(const std::string& url) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    // A negative maximum means reconnecting without end, 100 ms apart, so the peer survives a
    // server that a test stops and restarts.
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 100);
    const natsStatus status = natsConnection_Connect(&connection_, options);
    // The connection works on its own copy of the options, so they can be released before the
    // status check, on both paths.
    natsOptions_Destroy(options);
    if (status != NATS_OK) throw std::runtime_error("core peer cannot connect");
  }
  CorePeer(const CorePeer&) = delete;
  CorePeer& operator=(const CorePeer&) = delete;
  ~CorePeer() {
    // Subscriptions go before the connection they belong to.
    for (natsSubscription* subscription : subscriptions_) natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection_);
  }

  // A synchronous subscription, known to the server when this returns.
  natsSubscription* subscribe(const std::string& subject) {
    natsSubscription* subscription = nullptr;
    // The flush waits for the server's answer, which comes after the subscription was processed; a
    // message published afterwards cannot be missed.
    if (natsConnection_SubscribeSync(&subscription, connection_, subject.c_str()) != NATS_OK ||
        natsConnection_FlushTimeout(connection_, 30000) != NATS_OK) {
      throw std::runtime_error("core peer cannot subscribe to " + subject);
    }
    subscriptions_.push_back(subscription);
    return subscription;
  }

  void send(const std::string& subject, const std::string& reply,
            const tarnwick::nats_client::Headers& headers, const std::string& payload) {
    natsMsg* message = nullptr;
    // An empty reply becomes null, meaning no reply subject. The payload goes with its length, so
    // zero bytes in it survive.
    natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                   payload.data(), static_cast<int>(payload.size()));
    for (const auto& [name, value] : headers) {
      natsMsgHeader_Add(message, name.c_str(), value.c_str());
    }
    const natsStatus status = natsConnection_PublishMsg(connection_, message);
    // Publishing leaves the message with the caller, so it is released before anything can throw.
    natsMsg_Destroy(message);
    if (status != NATS_OK || natsConnection_FlushTimeout(connection_, 30000) != NATS_OK) {
      throw std::runtime_error("core peer cannot publish to " + subject);
    }
  }

  // The next message of `subscription`, or nothing within `limit`.
  static std::optional<Received> next(natsSubscription* subscription,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    natsMsg* message = nullptr;
    // Every failure, not just a timeout, ends up as nullopt.
    if (natsSubscription_NextMsg(&message, subscription, limit.count()) != NATS_OK) {
      return std::nullopt;
    }
    Received received;
    received.subject = natsMsg_GetSubject(message);
    received.payload.assign(natsMsg_GetData(message),
                            static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    const char** keys = nullptr;
    int key_count = 0;
    // A message without headers gives a status other than NATS_OK, which leaves the list empty.
    // The arrays must be freed here, but their strings belong to the message and are copied before
    // it is destroyed.
    if (natsMsgHeader_Keys(message, &keys, &key_count) == NATS_OK) {
      for (int k = 0; k < key_count; ++k) {
        const char** values = nullptr;
        int value_count = 0;
        if (natsMsgHeader_Values(message, keys[k], &values, &value_count) != NATS_OK) continue;
        for (int v = 0; v < value_count; ++v) received.headers.emplace_back(keys[k], values[v]);
        free(values);
      }
      free(keys);
    }
    // Sorting makes comparisons independent of the order in which the library returns the keys.
    std::sort(received.headers.begin(), received.headers.end());
    natsMsg_Destroy(message);
    return received;
  }

  bool connected() const {
    return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
  }

 private:
  natsConnection* connection_ = nullptr;
  std::vector<natsSubscription*> subscriptions_;
};

}  // namespace tarnwick::probe::testing
