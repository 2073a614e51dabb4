#include "publisher/byte_publisher.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "publisher/message_id.h"
#include "publisher/pack.h"
#include "qmk_logger/log.h"
#include "runtime/blocking_pool.h"
#include "runtime/repeat_summary.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/timers.h"

namespace tarnwick::publisher {

namespace {

using qmk_logger::field;
using tarnwick::nats_client::EventKind;
using ::tarnwick::publisher::PublishBackend;
using ::tarnwick::publisher::PublishError;

// The buffer grows to `maximum_messages_per_pack` as elements come; a huge setting must not
// reserve its memory up front.
constexpr std::size_t kInitialBufferRoom = 4096;

constexpr const char* kDisconnected = "NATS disconnected, delaying publish";
constexpr const char* kFailed = "Publication failed";

// The server's limit as the publisher last learnt it. It is read when the first connection is
// there, and again whenever the connection reported something since and is up, because a
// reconnection may reach a server with a smaller limit, and batches sized for the old one would
// then be refused for good.
class MaximumPayload {
 public:
  void read(PublishBackend& backend) {
    const std::uint64_t value = backend.maximum_payload();
    // No limit announced (yet): keep the last one, or stay unknown.
    if (value == 0 || value == value_) return;
    value_ = value;
    QMK_INFO(kTarget, "received maximum payload size", field("value", value_));
  }

  boost::asio::awaitable<void> refresh(PublishBackend& backend,
                                       tarnwick::nats_client::NatsEventReceiver& events) {
    if (!events.has_changed() && !stale_ && known()) co_return;
    (void)events.borrow_and_update();
    stale_ = false;
    const bool connected = co_await backend.is_connected();
    if (connected) read(backend);
  }

  // A wait took an event off the channel: the next refresh must not miss it.
  void mark_stale() { stale_ = true; }

  // Without a known limit every element would look oversized and be dropped.
  bool known() const { return value_ != 0; }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
  bool stale_ = false;
};

// How a wait of the task ended.
enum class Woke { Time, Connected, Abandoned };

// One attempt through a back end that offers only `publish`, as a task of its own so that a stop
// need not wait for it. The back end is shared with it: an abandoned attempt may still be
// running when the publisher has ended.
boost::asio::awaitable<std::expected<void, PublishError>> attempt(
    std::shared_ptr<PublishBackend> backend, std::string subject, std::string message_id,
    std::vector<std::uint8_t> payload) {
  std::expected<void, PublishError> outcome =
      co_await backend->publish(std::move(subject), std::move(message_id), std::move(payload));
  co_return outcome;
}

// That task as the attempt under way; dropping it detaches the task.
class AttemptTask final : public PendingPublication {
 public:
  explicit AttemptTask(runtime::TaskHandle<std::expected<void, PublishError>> running)
      : running_(std::move(running)) {}

  bool ready() const override { return running_.is_finished(); }
  void attach(runtime::DoorbellPtr bell) override { running_.attach(std::move(bell)); }

  std::expected<void, PublishError> take() override {
    auto joined = running_.try_take();
    std::expected<void, PublishError> outcome;
    if (!joined) {
      outcome = std::unexpected(PublishError{"the result was taken already"});
    } else if (!joined->has_value()) {
      outcome = std::unexpected(PublishError{joined->error().display()});
    } else {
      outcome = std::move(**joined);
    }
    return outcome;
  }

 private:
  runtime::TaskHandle<std::expected<void, PublishError>> running_;
};

// A warning that may repeat many times in a row: its first line at once, then a summary with
// the count (and the subject) at most once a period and when the run ends.
class RepeatedWarning {
 public:
  RepeatedWarning(const char* message, const std::string& subject, runtime::Clock& clock)
      : message_(message), subject_(&subject), summary_(kWarningSummaryPeriod, clock) {}

  // `detail` is the error's debug form for "Publication failed", empty otherwise. A different
  // detail ends the run of the previous one.
  void occur(const std::string& detail = {}) {
    if (summary_.open() && detail != detail_) end();
    detail_ = detail;
    const runtime::RepeatSummary::Report report = summary_.occur();
    if (report.first) {
      line(std::nullopt);
    } else if (report.summarised != 0) {
      line(report.summarised);
    }
  }

  void end() {
    if (const std::uint64_t rest = summary_.end(); rest != 0) line(rest);
  }

 private:
  void line(std::optional<std::uint64_t> count) const {
    if (!count) {
      if (detail_.empty()) {
        QMK_WARN(kTarget, message_);
      } else {
        QMK_WARN(kTarget, message_, qmk_logger::display("error", detail_));
      }
      return;
    }
    if (detail_.empty()) {
      QMK_WARN(kTarget, message_, field("count", *count), field("subject", *subject_));
    } else {
      QMK_WARN(kTarget, message_, qmk_logger::display("error", detail_), field("count", *count),
               field("subject", *subject_));
    }
  }

  const char* message_;
  const std::string* subject_;
  runtime::RepeatSummary summary_;
  std::string detail_;
};

}  // namespace

PackedBytesPublisher::PackedBytesPublisher(std::string subject,
                                           ::tarnwick::publisher::Config config,
                                           runtime::Clock& clock)
    : subject_(std::move(subject)),
      config_(config),
      metrics_tx_(runtime::make_watch(PublisherMetrics{}).first),
      clock_(&clock) {}

void PackedBytesPublisher::publish_metrics(std::uint64_t queue_len) {
  metrics_.channel_load = queue_len;
  const PublisherMetrics fresh = metrics_;
  metrics_tx_.send_if_modified([&](PublisherMetrics& stored) {
    if (stored == fresh) return false;
    stored = fresh;
    return true;
  });
}

namespace {

// The running task's state and its steps; `run` is the loop over them.
class Task {
 public:
  Task(PackedBytesPublisher& self, runtime::Clock& clock, JobDataReceiver& queue,
       std::shared_ptr<PublishBackend> backend, tarnwick::nats_client::NatsEventReceiver& events,
       ::tarnwick::publisher::Drain& drain, std::function<void(std::uint64_t)> publish_metrics)
      : self_(self),
        clock_(clock),
        queue_(queue),
        backend_(std::move(backend)),
        events_(events),
        drain_(drain),
        publish_metrics_(std::move(publish_metrics)),
        disconnected_(kDisconnected, self.subject(), clock),
        failed_(kFailed, self.subject(), clock) {}

  // The start: until the channel or the connection itself shows a connection. The channel
  // keeps only the latest event: a slow consumer or a server error reported right after the
  // connection came up replaces "connected" before this task looks, and waiting for the next
  // "connected" would hold every result until some later reconnection. So each event seen is
  // also checked against the connection itself. False when the drain gave up first.
  boost::asio::awaitable<std::expected<bool, PublisherError>> first_connection() {
    runtime::Select select(clock_);
    runtime::CancellationToken abandoned = drain_.abandoned();
    const std::size_t events_branch = select.add(events_);
    select.add(abandoned);
    for (;;) {
      bool connected_event = false;
      {
        auto current = events_.borrow_and_update();
        connected_event = current->kind == EventKind::Connected;
      }
      if (connected_event) co_return true;
      const bool connected = co_await backend_->is_connected();
      if (connected) co_return true;
      const std::size_t branch = co_await select.next();
      if (branch != events_branch) co_return false;
      if (events_.is_closed() && !events_.has_changed()) {
        // The connection owns the event channel for the whole process: losing it is a bug,
        // and the task fails so that the probe shuts down.
        const PublisherError gone{PublisherErrorKind::SenderGone};
        QMK_ERROR(kTarget, gone.display());
        co_return std::unexpected(gone);
      }
    }
  }

  // Takes the event that woke `select` on its `branch`: true when it is an established
  // connection. Any event may come from another server, so the limit is read again; a closed
  // channel's branch is switched off, since it would stay ready for ever.
  bool take_event(runtime::Select& select, std::size_t branch) {
    if (events_.is_closed() && !events_.has_changed()) {
      select.enable(branch, false);
      return false;
    }
    max_payload_.mark_stale();
    auto current = events_.borrow_and_update();
    return current->kind == EventKind::Connected;
  }

  // How the receive ended when it took nothing.
  enum class Ended { Closed, Drained, Abandoned };

  // Up to `limit` elements into `buffer`, waiting for at least one unless a drain was asked
  // for; the count, or why nothing came.
  boost::asio::awaitable<std::expected<std::size_t, Ended>> receive(
      std::vector<PackedElement>& buffer, std::size_t limit) {
    runtime::Select select(clock_);
    runtime::CancellationToken requested = drain_.requested();
    runtime::CancellationToken abandoned = drain_.abandoned();
    select.add(queue_);
    select.add(requested);
    select.add(abandoned);
    for (;;) {
      if (abandoned.is_cancelled()) co_return std::unexpected(Ended::Abandoned);
      // Closed first: what is buffered then is all there is.
      const bool closed = queue_.is_closed();
      const std::size_t received = queue_.try_recv_many(buffer, limit);
      if (received != 0) co_return received;
      if (closed || limit == 0) co_return std::unexpected(Ended::Closed);
      if (requested.is_cancelled()) co_return std::unexpected(Ended::Drained);
      park();
      co_await select.next();
    }
  }

  // A retry pause: until `delay` has passed (none: only the rest can end it) or the connection
  // is established again, keeping the metrics up to date meanwhile. With `poll_connection`
  // the connection itself is also asked at every refresh, in case its "connected" event was
  // replaced before the task saw it.
  boost::asio::awaitable<Woke> pause(std::optional<std::chrono::steady_clock::duration> delay,
                                     bool poll_connection) {
    park();
    runtime::Select select(clock_);
    runtime::Deadline until(clock_);
    if (delay) until.set_after(*delay);
    runtime::Interval refresh(clock_, kMetricsRefresh);
    refresh.consume();
    runtime::CancellationToken abandoned = drain_.abandoned();
    const std::size_t events_branch = select.add(events_);
    const std::size_t until_branch = select.add(until);
    const std::size_t refresh_branch = select.add(refresh);
    select.add(abandoned);
    for (;;) {
      const std::size_t branch = co_await select.next();
      if (branch == until_branch) co_return Woke::Time;
      if (branch == refresh_branch) {
        refresh.consume();
        publish_metrics_(queue_.size());
        if (poll_connection && co_await backend_->is_connected()) co_return Woke::Connected;
        continue;
      }
      if (branch == events_branch) {
        if (take_event(select, events_branch)) co_return Woke::Connected;
        continue;
      }
      co_return Woke::Abandoned;
    }
  }

  // How a publication ended.
  enum class Sent { Done, Reconnected, Abandoned };

  // The publication of one batch, the metrics kept up to date while it runs. Its result lands in
  // `outcome` when it is `Done`. An attempt still running when the connection is established
  // anew is given up (`Reconnected`): its request went down with the old connection and would
  // hold the batch for the whole acknowledgement wait, while the batch's id lets the stream
  // store a resend once. A given-up attempt's late result is never read; a stop gives up the
  // wait alike, never waiting for an attempt.
  // `meanwhile` runs once the attempt is under way: work that would otherwise wait for the
  // acknowledgement before it could start.
  // The wait is served by one select kept across batches: a select, its token registration
  // and its refresh alarm made and cancelled anew for every batch cost as much as a tenth of the
  // round trip.
  // `started`, when set, is an attempt already under way (one that followed the batch before
  // it): it is waited for instead of starting one.
  boost::asio::awaitable<Sent> publish(std::string message_id, std::vector<std::uint8_t> payload,
                                       std::expected<void, PublishError>& outcome,
                                       const std::function<void()>& meanwhile,
                                       std::unique_ptr<PendingPublication> started = nullptr) {
    // What was reported before the attempt starts is no reconnection during it; the limit is
    // read again all the same. An attempt already under way went out at the acknowledgement of
    // the one before, perhaps on the connection that went since: a reconnection seen while that
    // one was awaited, or reported now, sends it again at once, under its id.
    if (started && reconnected_meanwhile_) {
      reconnected_meanwhile_ = false;
      QMK_DEBUG(kTarget, "Publication in flight given up at reconnection");
      park();
      co_return Sent::Reconnected;
    }
    if (events_.has_changed() && !started) {
      (void)events_.borrow_and_update();
      max_payload_.mark_stale();
    }
    auto executor = co_await boost::asio::this_coro::executor;
    executor_ = executor;
    if (started) {
      in_flight_ = std::move(started);
      in_flight_->begin_wait();
    } else {
      in_flight_ = backend_->start(executor, self_.subject(), message_id, std::move(payload));
    }
    if (!in_flight_) {
      auto work = attempt(backend_, self_.subject(), std::move(message_id), std::move(payload));
      in_flight_ = std::make_unique<AttemptTask>(runtime::spawn(executor, std::move(work)));
      // The attempt was queued behind this task: it sends first, then the work meanwhile runs.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    if (!wait_) wait_.emplace(*this);
    runtime::Select& select = wait_->select;
    in_flight_->attach(select.bell());
    // The other waits of the task took the channel's doorbell for their own selects.
    events_.attach(select.bell());
    meanwhile();
    for (;;) {
      const std::size_t branch = co_await select.next();
      if (branch == wait_->refresh_branch) {
        wait_->refresh.consume();
        publish_metrics_(queue_.size());
        continue;
      }
      if (branch == wait_->events_branch) {
        if (!take_event(select, wait_->events_branch)) continue;
        // A result that came together with the new connection is still good; the attempt made
        // to follow it may have gone out on the old one.
        if (in_flight_->ready()) {
          if (chained_) reconnected_meanwhile_ = true;
          continue;
        }
        QMK_DEBUG(kTarget, "Publication in flight given up at reconnection");
        give_up();
        park();
        co_return Sent::Reconnected;
      }
      if (branch != wait_->done_branch) {
        give_up();
        park();
        co_return Sent::Abandoned;
      }
      outcome = in_flight_->take();
      in_flight_.reset();
      if (outcome) {
        // It went out at this acknowledgement: the next attempt is under way already.
        following_ = std::move(chained_);
      } else {
        // Never sent after a failure.
        chained_.reset();
        reconnected_meanwhile_ = false;
        // Only the next batch of a flow of them is worth the kept select; a failure pauses.
        park();
      }
      co_return Sent::Done;
    }
  }

  // Has the next batch go out the moment the attempt in flight succeeds, where the back end can.
  void chain(const std::string& message_id, std::span<const std::uint8_t> payload) {
    if (!in_flight_) return;
    chained_ = in_flight_->then(executor_, self_.subject(), message_id, payload);
  }

  // The attempt made to follow the last one, now under way; null when there is none.
  std::unique_ptr<PendingPublication> take_following() { return std::move(following_); }

  // Whether the batch made to follow an attempt given up since the last call may have gone out:
  // it then keeps its id and its elements, as a retry does.
  bool take_following_may_be_out() { return std::exchange(chained_given_up_, false); }

  // The attempt in flight is given up, and with it the one made to follow it, which may have
  // gone out at an acknowledgement that came meanwhile.
  void give_up() {
    in_flight_.reset();
    if (chained_) chained_given_up_ = true;
    chained_.reset();
    reconnected_meanwhile_ = false;
  }

  // The task is about to wait for something other than an acknowledgement, maybe for long: the
  // select of the publications goes, and its refresh alarm with it, so that only the alarm of
  // the wait that holds the task is armed.
  void park() { wait_.reset(); }

  // The select of `publish` and its sources, made when the task publishes after a wait.
  struct PublicationWait {
    explicit PublicationWait(Task& task)
        : select(task.clock_),
          refresh(task.clock_, kMetricsRefresh),
          abandoned(task.drain_.abandoned()) {
      refresh.consume();
      done_branch =
          select.add_custom([&task] { return task.in_flight_ && task.in_flight_->ready(); });
      refresh_branch = select.add(refresh);
      events_branch = select.add(task.events_);
      select.add(abandoned);
    }

    runtime::Select select;
    runtime::Interval refresh;
    runtime::CancellationToken abandoned;
    std::size_t done_branch = 0;
    std::size_t refresh_branch = 0;
    std::size_t events_branch = 0;
  };

  // The pause while there is no connection: a zero delay waits for the connection alone.
  std::optional<std::chrono::steady_clock::duration> disconnected_delay() const {
    const auto delay = self_.config().retry_publication_delay;
    if (delay <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    return delay;
  }

  // The pause after a refusal: never shorter than the minimum, so that a stream the server
  // keeps refusing is not hammered.
  std::chrono::steady_clock::duration refusal_delay() const {
    const auto delay = self_.config().retry_publication_delay;
    if (delay <= std::chrono::steady_clock::duration::zero()) return kMinimumRefusalPause;
    return delay;
  }

  PackedBytesPublisher& self_;
  runtime::Clock& clock_;
  JobDataReceiver& queue_;
  std::shared_ptr<PublishBackend> backend_;
  tarnwick::nats_client::NatsEventReceiver& events_;
  ::tarnwick::publisher::Drain& drain_;
  std::function<void(std::uint64_t)> publish_metrics_;
  MaximumPayload max_payload_;
  RepeatedWarning disconnected_;
  RepeatedWarning failed_;
  std::unique_ptr<PendingPublication> in_flight_;
  // The attempt that goes out when `in_flight_` succeeds, and once it did, that attempt.
  std::unique_ptr<PendingPublication> chained_;
  std::unique_ptr<PendingPublication> following_;
  bool chained_given_up_ = false;
  bool reconnected_meanwhile_ = false;
  boost::asio::any_io_executor executor_;
  std::optional<PublicationWait> wait_;
};

// The batch being tried and its id: the id stays while the same elements are retried, and a
// batch of other elements (a new limit changed the plan) gets a new one.
struct PendingBatch {
  std::string id;
  std::size_t count = 0;
};

// The batch after the one in flight, encoded while that one's acknowledgement was awaited. It
// is sent as it stands only when the plan made at its turn is the same: the same elements (it
// begins `after` the batch in flight, which must go out with that many), the same limit and
// the same headers.
struct PreparedBatch {
  std::size_t after = 0;
  std::string id;
  std::uint64_t max_payload = 0;
  PublicationPlan plan;
  std::vector<std::uint8_t> encoded;
  // It was made to follow an attempt that was given up, and may have gone out at that one's
  // acknowledgement.
  bool attempted = false;
};

}  // namespace

std::string PublisherError::display() const {
  switch (kind) {
    case PublisherErrorKind::SenderGone:
      break;
  }
  return "Sender is not alive anymore";
}

boost::asio::awaitable<std::expected<void, PublisherError>> PackedBytesPublisher::run(
    PackedBytesPublisher self, JobDataReceiver queue,
    std::unique_ptr<::tarnwick::publisher::PublishBackend> backend,
    tarnwick::nats_client::NatsEventReceiver events, ::tarnwick::publisher::Drain drain) {
  QMK_INFO(kTarget, "Starting packed publisher",
           qmk_logger::display("config", tarnwick::config::debug(self.config_)));
  ::tarnwick::publisher::Drain::Member member = drain.join();
  std::shared_ptr<PublishBackend> shared_backend(std::move(backend));
  Task task(self, *self.clock_, queue, shared_backend, events, drain,
            [&self](std::uint64_t queue_len) { self.publish_metrics(queue_len); });

  const std::size_t per_pack = static_cast<std::size_t>(
      std::min<std::uint64_t>(self.config_.maximum_messages_per_pack, SIZE_MAX));
  std::vector<PackedElement> buffer;
  ::tarnwick::publisher::MessageIds ids;
  std::optional<PendingBatch> pending;
  std::optional<PreparedBatch> prepared;
  // Elements already acknowledged. They were allocated by the module threads, and freeing them
  // contends with those threads' allocations: while the modules report at full speed, freeing a
  // batch takes longer than its successor's round trip, and done on this task it would hold up
  // the acknowledgement. So they go to the blocking pool once the next batch is in flight.
  std::vector<PackedElement> spent;

  const std::expected<bool, PublisherError> started = co_await task.first_connection();
  if (!started) co_return std::unexpected(started.error());
  bool abandoned = !*started;
  if (!abandoned) {
    task.max_payload_.read(*shared_backend);
    buffer.reserve(std::min(per_pack, kInitialBufferRoom));
  }

  bool closed = false;
  while (!abandoned) {
    // The batch after the last one went out at that one's acknowledgement: it is under way as
    // prepared, and only waited for here.
    std::unique_ptr<PendingPublication> following = task.take_following();
    // Made only for a prepared batch that begins where the one acknowledged ended.
    if (following && !(prepared && prepared->after == 0)) following.reset();
    if (buffer.empty()) {
      QMK_DEBUG(kTarget, "buffer empty, awaiting new elements");
      const auto received = co_await task.receive(buffer, per_pack);
      if (!received) {
        closed = received.error() == Task::Ended::Closed;
        abandoned = received.error() == Task::Ended::Abandoned;
        if (!abandoned) QMK_DEBUG(kTarget, "", field("received_element_count", std::size_t{0}));
        break;
      }
      QMK_DEBUG(kTarget, "", field("received_element_count", *received));
      // The load shown must not stay at what was queued before these were taken.
      self.publish_metrics(queue.size());
    } else {
      QMK_TRACE(kTarget, "Sending another batch");
    }
    if (drain.abandoned().is_cancelled()) {
      abandoned = true;
      break;
    }

    PublicationPlan plan;
    std::vector<std::uint8_t> encoded;
    std::uint64_t max_payload = 0;
    if (following) {
      max_payload = prepared->max_payload;
      plan = prepared->plan;
      pending = PendingBatch{prepared->id, plan.batch.count};
      encoded = std::move(prepared->encoded);
      prepared.reset();
    } else {
      co_await task.max_payload_.refresh(*shared_backend, events);
      if (!task.max_payload_.known()) {
        task.disconnected_.occur();
        // The connection may be up without a limit yet: asking it again would spin.
        const Woke woke = co_await task.pause(task.disconnected_delay(), false);
        abandoned = woke == Woke::Abandoned;
        self.publish_metrics(queue.size());
        continue;
      }
      // A prepared batch that may have gone out already is a retry: the same id, the same
      // elements.
      if (!pending) {
        pending = prepared ? PendingBatch{prepared->id,
                                          prepared->attempted ? prepared->plan.batch.count : 0}
                           : PendingBatch{ids.next(), 0};
      }
      max_payload = task.max_payload_.value();
      // The buffer may hold the next batch's elements too, taken while this one was in flight:
      // a retry covers no more than its first attempt did, or its elements would go out again
      // under another id after the first attempt was stored.
      const std::size_t room = pending->count != 0 ? pending->count : per_pack;
      const std::span<const PackedElement> front(buffer.data(), std::min(buffer.size(), room));
      plan = plan_publication(front, max_payload, shared_backend->header_len(pending->id, true),
                              shared_backend->header_len(pending->id, false));
      if (plan.batch.count == 0) {
        buffer.erase(buffer.begin());
        pending.reset();
        prepared.reset();
        QMK_ERROR(kTarget, "oversized message");
        continue;
      }
      if (pending->count != 0 && pending->count != plan.batch.count) pending->id = ids.next();
      pending->count = plan.batch.count;

      // A prepared batch that begins later still waits for its turn (this is a retry).
      if (prepared && prepared->after == 0) {
        if (prepared->id == pending->id && prepared->max_payload == max_payload &&
            prepared->plan == plan) {
          encoded = std::move(prepared->encoded);
        }
        prepared.reset();
      }
      if (encoded.empty()) {
        encoded = encode_batch(std::span<const PackedElement>(buffer.data(), plan.batch.count));
      }
    }
    const std::uint64_t encoded_len = encoded.size();
    QMK_DEBUG(kTarget, "Attempting to publish packed bytes");
    QMK_TRACE(kTarget, "", field("pending_packed_elements", queue.size()));

    if (!following) {
      const bool connected = co_await shared_backend->is_connected();
      if (!connected) {
        task.disconnected_.occur();
        const Woke woke = co_await task.pause(task.disconnected_delay(), true);
        abandoned = woke == Woke::Abandoned;
        self.publish_metrics(queue.size());
        continue;
      }
    }
    task.disconnected_.end();

    // While the batch is in flight: hand what went out before to be freed, take what the queue
    // holds when this batch empties the buffer, and encode the next batch, made ready to go out
    // the moment this one is acknowledged.
    const std::function<void()> meanwhile = [&] {
      if (!spent.empty()) {
        runtime::BlockingPool::global().submit(
            [freed = std::move(spent)]() mutable { freed.clear(); });
        spent = {};
      }
      const std::size_t in_flight = plan.batch.count;
      if (!prepared) {
        if (buffer.size() == in_flight) {
          const std::size_t received = queue.try_recv_many(buffer, per_pack);
          if (received == 0) return;
          QMK_DEBUG(kTarget, "", field("received_element_count", received));
          self.publish_metrics(queue.size());
        }
        const std::span<const PackedElement> rest(buffer.data() + in_flight,
                                                  std::min(buffer.size() - in_flight, per_pack));
        std::string next_id = ids.next();
        const PublicationPlan next_plan =
            plan_publication(rest, max_payload, shared_backend->header_len(next_id, true),
                             shared_backend->header_len(next_id, false));
        if (next_plan.batch.count == 0) return;
        PreparedBatch next{in_flight, std::move(next_id), max_payload, next_plan,
                           encode_batch(rest.first(next_plan.batch.count))};
        prepared = std::move(next);
      }
      if (prepared->after == in_flight && prepared->max_payload == max_payload) {
        task.chain(prepared->id, prepared->encoded);
      }
    };
    std::expected<void, PublishError> published;
    const Task::Sent sent = co_await task.publish(pending->id, std::move(encoded), published,
                                                  meanwhile, std::move(following));
    if (task.take_following_may_be_out() && prepared) prepared->attempted = true;
    if (sent == Task::Sent::Abandoned) {
      abandoned = true;
      break;
    }
    // At once, under the same id, on the new connection.
    if (sent == Task::Sent::Reconnected) continue;
    if (!published) {
      task.failed_.occur(published.error().debug());
      const Woke woke = co_await task.pause(task.refusal_delay(), false);
      abandoned = woke == Woke::Abandoned;
      self.publish_metrics(queue.size());
      continue;
    }
    task.failed_.end();

    QMK_TRACE(kTarget, "Publication succeeded");
    pending.reset();
    const auto sent_end = buffer.begin() + static_cast<std::ptrdiff_t>(plan.batch.count);
    spent.insert(spent.end(), std::make_move_iterator(buffer.begin()),
                 std::make_move_iterator(sent_end));
    buffer.erase(buffer.begin(), sent_end);
    if (prepared) {
      if (prepared->after == plan.batch.count) {
        prepared->after = 0;
      } else {
        prepared.reset();
      }
    }
    self.metrics_.transmitted_messages += plan.batch.count;
    self.metrics_.transmitted_packages += 1;
    self.metrics_.transmitted_bytes += encoded_len;
    self.publish_metrics(queue.size());
  }

  task.disconnected_.end();
  task.failed_.end();
  if (abandoned) {
    const std::uint64_t left = buffer.size() + queue.size();
    if (left != 0) {
      QMK_ERROR(kTarget, "Unpublished elements lost at the stop", field("count", left),
                field("subject", self.subject_));
    }
  } else if (closed) {
    QMK_WARN(kTarget, "Packed publisher channel closed");
  }
  if (!closed && drain.flush_only()) {
    // The process is about to end by itself: the task stays, so that its end does not set off
    // the probe's own stop.
    member.leave();
    co_await runtime::CancellationToken{}.cancelled();
  }
  QMK_INFO(kTarget, "Stopping packed publisher", field("subject", self.subject_));
  co_return std::expected<void, PublisherError>{};
}

std::string PackedBytesPublisher::debug() const {
  return fmt::format("PackedBytesPublisher {{ subject: \"{}\", config: {}, metrics: {} }}",
                     subject_, tarnwick::config::debug(config_), metrics_debug(metrics_));
}

}  // namespace tarnwick::publisher
