// The registry of stream publications awaiting their acknowledgement: each is completed once,
// with the library's answer or with the error of a closed connection, and never after it was
// forgotten.

#include "nats_client/pending_acks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/nats_server.h"

namespace tarnwick::nats_client::detail {
namespace {

using Outcome = PendingAcks::Outcome;

// Distinct message addresses; the registry never looks inside a message.
const natsMsg* message(int n) {
  static char storage[8];
  return reinterpret_cast<const natsMsg*>(&storage[n]);
}

struct Waiter {
  std::vector<Outcome> outcomes;
  PendingAcks::Completion completion() {
    return [this](Outcome outcome) { outcomes.push_back(std::move(outcome)); };
  }
};

Redactor secret_redactor() {
  Redactor redactor;
  redactor.add("s3cret");
  return redactor;
}

TEST(PendingAcks, AnAnswerCompletesItsPublicationOnceAndNoOther) {
  PendingAcks acks(secret_redactor());
  Waiter first, second;
  ASSERT_TRUE(acks.add(message(0), first.completion()));
  ASSERT_TRUE(acks.add(message(1), second.completion()));
  jsPubAck ack{};
  acks.answer(message(0), &ack, nullptr);
  acks.answer(message(0), &ack, nullptr);
  ASSERT_EQ(first.outcomes.size(), 1u);
  EXPECT_TRUE(first.outcomes[0]);
  EXPECT_TRUE(second.outcomes.empty());
}

TEST(PendingAcks, AFailureCarriesTheStatusAndTheServersTextScrubbed) {
  struct Case {
    const char* name;
    std::optional<jsPubAckErr> failure;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"an error answer of the server",
       jsPubAckErr{nullptr, NATS_ERR, static_cast<jsErrCode>(10077), "no stream s3cret"}, NATS_ERR,
       "no stream <redacted> (error code 10077)"},
      {"the library's own time-out", jsPubAckErr{nullptr, NATS_TIMEOUT, {}, nullptr}, NATS_TIMEOUT,
       natsStatus_GetText(NATS_TIMEOUT)},
      {"neither acknowledgement nor failure", std::nullopt, NATS_ERR, natsStatus_GetText(NATS_ERR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingAcks acks(secret_redactor());
    Waiter waiter;
    ASSERT_TRUE(acks.add(message(0), waiter.completion()));
    acks.answer(message(0), nullptr, c.failure ? &*c.failure : nullptr);
    ASSERT_EQ(waiter.outcomes.size(), 1u);
    ASSERT_FALSE(waiter.outcomes[0]);
    EXPECT_EQ(waiter.outcomes[0].error().status, c.status);
    EXPECT_EQ(waiter.outcomes[0].error().text, c.text);
  }
}

TEST(PendingAcks, AForgottenPublicationHearsNothing) {
  PendingAcks acks(Redactor{});
  Waiter waiter;
  ASSERT_TRUE(acks.add(message(0), waiter.completion()));
  acks.forget(message(0));
  jsPubAck ack{};
  acks.answer(message(0), &ack, nullptr);
  acks.close(Error{NATS_CONNECTION_CLOSED, "closed"});
  EXPECT_TRUE(waiter.outcomes.empty());
}

// The library frees a message once it has answered it, and the next message may get the same
// address while the wait of the first is still about to be dropped: dropping it must not take the
// newer wait's registration with it, or the newer publication would never hear its answer.
TEST(PendingAcks, ForgettingAnAnsweredWaitLeavesANewerOneAtTheSameAddressAlone) {
  PendingAcks acks(Redactor{});
  Waiter first, second;
  const int first_owner = 1;
  const int second_owner = 2;
  ASSERT_TRUE(acks.add(message(0), first.completion(), &first_owner));
  jsPubAck ack{};
  acks.answer(message(0), &ack, nullptr);
  ASSERT_TRUE(acks.add(message(0), second.completion(), &second_owner));
  acks.forget(message(0), &first_owner);
  acks.answer(message(0), &ack, nullptr);
  ASSERT_EQ(first.outcomes.size(), 1u);
  ASSERT_EQ(second.outcomes.size(), 1u);
  EXPECT_TRUE(second.outcomes[0]);
}

// The library drops what it holds when its connection closes: every waiting publication must
// end with an error then, or it would wait for an answer that never comes.
TEST(PendingAcks, ClosingFailsEveryWaitingPublicationAndRefusesNewOnes) {
  PendingAcks acks(Redactor{});
  Waiter first, second, late;
  ASSERT_TRUE(acks.add(message(0), first.completion()));
  ASSERT_TRUE(acks.add(message(1), second.completion()));
  const Error closed{NATS_CONNECTION_CLOSED, "Connection Closed"};
  acks.close(closed);
  for (Waiter* waiter : {&first, &second}) {
    ASSERT_EQ(waiter->outcomes.size(), 1u);
    ASSERT_FALSE(waiter->outcomes[0]);
    EXPECT_EQ(waiter->outcomes[0].error(), closed);
  }
  EXPECT_FALSE(acks.add(message(2), late.completion()));
  jsPubAck ack{};
  acks.answer(message(0), &ack, nullptr);
  EXPECT_EQ(first.outcomes.size(), 1u);
  EXPECT_TRUE(late.outcomes.empty());
}

// The library's buffered tail of a chained send is written by the acknowledging thread after it
// left the registry's lock, and the library connection is destroyed right after the registry is
// closed: closing must wait for a write in progress, or the write would run on a connection
// being destroyed. A frozen server keeps the write waiting for its answer.
TEST(PendingAcks, ClosingWaitsForATailWriteInProgressAndNoneStartsAfterIt) {
  tarnwick::testing::NatsServer server;
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.url().c_str()), NATS_OK);
  PendingAcks acks(Redactor{});
  acks.set_connection(nc);

  server.pause();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    acks.write_buffered_tail();
    written = true;
  });
  // Until the write is under way, waiting for the frozen server's answer (up to 200 ms); a write
  // that ends first did not wait, and the test would show nothing.
  bool under_way = false;
  while (!under_way && !written) {
    under_way = acks.tail_writes_in_progress() != 0;
    std::this_thread::yield();
  }
  EXPECT_TRUE(under_way) << "the write did not wait for the frozen server";
  acks.close(Error{NATS_CONNECTION_CLOSED, "Connection Closed"});
  EXPECT_TRUE(written) << "the registry closed while a write of its connection still ran";
  writer.join();

  // Once closed, a write does not touch the connection at all: it returns at once although the
  // server still answers nothing.
  const auto before = std::chrono::steady_clock::now();
  acks.write_buffered_tail();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));

  server.resume();
  natsConnection_Destroy(nc);
}

}  // namespace
}  // namespace tarnwick::nats_client::detail
