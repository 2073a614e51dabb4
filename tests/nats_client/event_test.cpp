// Connection events: their text forms, and the log line and stored value of each.

#include "nats_client/event.h"

#include <gtest/gtest.h>

#include "nats_client/on_connection_event.h"
#include "qmk_logger/capture.h"

namespace tarnwick::nats_client {
namespace {

using qmk_logger::Level;
using qmk_logger::testing::Capture;

// One event with all that is expected of it: its text form, and the level, message and extra
// fields of its log line. Both table-driven tests walk the same list, so a new kind of event needs
// one new row.
struct Case {
  ConnectionEvent event;
  std::string text;
  Level level;
  std::string message;
  // Holds just the fields that come after nats_server, in logged form: text values keep their
  // quotes, while the number 7 has none.
  std::vector<std::pair<std::string, std::string>> fields;
};

// The password is already replaced here; the tests expect this string unchanged in the log,
// wrapped in quotes.
const std::string kServer = "tls://probe:<redacted>@core.example:4222";

const Case kCases[] = {
    {ConnectionEvent::connected(), "connected", Level::Info, "Established connection", {}},
    {ConnectionEvent::disconnected(), "disconnected", Level::Warn, "Lost connection", {}},
    {ConnectionEvent::lame_duck_mode(),
     "lame duck mode detected",
     Level::Debug,
     "Entered 'Lame Duck' Mode",
     {}},
    {ConnectionEvent::draining(), "draining", Level::Warn, "Server is draining", {}},
    {ConnectionEvent::closed(), "closed", Level::Error, "Connection closed", {}},
    {ConnectionEvent::slow_consumer(7),
     "slow consumers for subscription 7",
     Level::Debug,
     "Detected slow consumer",
     {{"subscription_id", "7"}}},
    {ConnectionEvent::server_error("Authorization Violation"),
     "server error: Authorization Violation",
     Level::Error,
     "Server error",
     {{"error", "\"Authorization Violation\""}}},
    {ConnectionEvent::client_error("Timeout"),
     "client error: Timeout",
     Level::Error,
     "Client error",
     {{"error", "\"Timeout\""}}},
};

TEST(ConnectionEvent, TextForms) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.event.text(), c.text);
  }
}

TEST(OnConnectionEvent, LogsEachKindAndStoresIt) {
  auto [watch, events] = runtime::make_watch(ConnectionEvent::disconnected());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each case keeps earlier lines out of the count, so exactly one line must
    // come from this event.
    Capture capture;
    on_connection_event(c.event, kServer, watch);
    const auto logged = capture.events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, c.level);
    EXPECT_EQ(logged[0].target, "tarnwick::nats");
    EXPECT_EQ(logged[0].message, c.message);
    // The vectors are compared in order, so nats_server has to come first and the event's own
    // fields after it.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"nats_server", "\"" + kServer + "\""}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(logged[0].fields, fields);
    EXPECT_TRUE(events.has_changed());
    // Taking the value also marks it as seen. Without that, has_changed in the next round would
    // still be true from this event and would prove nothing.
    EXPECT_EQ(*events.borrow_and_update(), c.event);
  }
}

// After a failover the connection is on another server than the configured one: each line names
// both.
TEST(OnConnectionEvent, NamesTheServerItIsOnBesideTheConfiguredOne) {
  auto [watch, events] = runtime::make_watch(ConnectionEvent::disconnected());
  Capture capture;
  on_connection_event(ConnectionEvent::connected(), kServer, watch, "tls://10.0.0.2:4222");
  const auto logged = capture.events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "Established connection");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"nats_server", "\"" + kServer + "\""}, {"connected_server", "\"tls://10.0.0.2:4222\""}};
  EXPECT_EQ(logged[0].fields, fields);
}

TEST(OnConnectionEvent, WarnsWhenNoReceiverIsLeft) {
  // The receiver is moved into an inner scope and destroyed there, which leaves the sender with
  // nobody to notify.
  auto [watch, events] = runtime::make_watch(ConnectionEvent::disconnected());
  { auto gone = std::move(events); }
  Capture capture;
  on_connection_event(ConnectionEvent::closed(), kServer, watch);
  EXPECT_TRUE(capture.contains(Level::Error, "tarnwick::nats", "Connection closed"));
  const auto logged = capture.events();
  // The event's own line comes first and the warning second; the warning ends with the event's
  // text form, here "closed".
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].level, Level::Warn);
  EXPECT_EQ(logged[1].message, "Failed to notify nats connection event closed");
  EXPECT_TRUE(logged[1].fields.empty());
  // The event was dropped: the watch still holds what it had.
  EXPECT_EQ(watch.current(), ConnectionEvent::disconnected());
}

}  // namespace
}  // namespace tarnwick::nats_client
