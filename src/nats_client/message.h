#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::nats_client {

// Message headers; a name may repeat. The values of one name keep their order; the names come
// in the order the client library gives them (it keeps them in a hash table, so a received
// message need not show them in the order they were written). Names compare case-sensitively,
// as the server does.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One received message.
struct Message {
  std::string subject;
  std::string reply;  // empty when the sender wants no answer
  Headers headers;
  std::string payload;  // bytes

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace tarnwick::nats_client
