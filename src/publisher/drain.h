#pragma once

// The end of the packed publishers at a stop. Without it, whatever the publishers still hold
// when the process ends is lost without a word. A stop first asks them to publish what is
// queued and buffered, then ends their tasks and has each count what could not go:
//
//   publisher::Drain drain;
//   spawn(PackedBytesPublisher::run(job_publisher, job_rx, job_backend, events, drain));
//   ...
//   co_await drain.run(clock, std::chrono::seconds(10), hurry);   // at the stop
//
// A publisher asked to drain publishes as usual, waits for the connection within the bound and
// ends as soon as its buffer and queue are empty. Once the bound has passed (or `hurry` was
// cancelled) it is told to give up: it ends at its next step, even in the middle of a
// publication, and logs at ERROR how many elements were still waiting, with its subject.
//
// A flush (`Kind::Flush`, before the process ends by itself) is the same, except that the
// publishers never end their tasks: they stay parked once empty or counted, since the end of a
// main task would start the probe's own stop and race the exit. Copies share one drain.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"

namespace tarnwick::publisher {

class Drain {
 public:
  // Held by a running publisher task: the drain waits for every live member to end.
  class Member {
   public:
    Member() = default;
    Member(Member&& other) noexcept = default;
    Member& operator=(Member&& other) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();

   private:
    friend class Drain;
    struct State;
    explicit Member(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;

   public:
    // Counts as ended from now on (the task itself may go on).
    void leave();
  };

  enum class Kind { Stop, Flush };

  Drain();

  // Counts one more publisher until the returned member is destroyed.
  Member join() const;

  // Publish what is there, then end.
  const runtime::CancellationToken& requested() const;
  // End now, counting what is left.
  const runtime::CancellationToken& abandoned() const;

  // Publishers that have joined and not ended yet.
  std::size_t live() const;

  // Whether the drain asked for is a flush: the publishers keep their tasks.
  bool flush_only() const;

  // The stop: asks every member to drain, waits until all have ended, `bound` has passed on
  // `clock` or `hurry` is cancelled, then makes the rest give up and waits (briefly) for them
  // to end.
  boost::asio::awaitable<void> run(runtime::Clock& clock, std::chrono::steady_clock::duration bound,
                                   runtime::CancellationToken hurry, Kind kind = Kind::Stop) const;

 private:
  std::shared_ptr<Member::State> state_;
};

}  // namespace tarnwick::publisher
