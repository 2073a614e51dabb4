#include "qmk_logger/otel_processor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace tarnwick::qmk_logger {

using Clock = std::chrono::steady_clock;

// Shared with the thread, so that a thread left behind after a timed-out shutdown still owns
// what it uses.
struct BatchProcessor::State {
  std::unique_ptr<HttpExporter> exporter;
  BatchSettings settings;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<SpanData> queue;
  bool stop = false;
  bool finished = false;
  Clock::time_point stop_deadline = Clock::time_point::max();
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;
  Counts counts;
};

BatchProcessor::BatchProcessor(std::unique_ptr<HttpExporter> exporter, BatchSettings settings)
    : state_(std::make_shared<State>()) {
  state_->exporter = std::move(exporter);
  state_->settings = settings;
  thread_ = std::thread(&BatchProcessor::run, state_);
}

BatchProcessor::~BatchProcessor() {
  if (!shut_down_) (void)shutdown(std::chrono::seconds(5));
}

void BatchProcessor::on_end(SpanData span) {
  std::unique_lock lock(state_->mutex);
  if (state_->stop || state_->queue.size() >= state_->settings.max_queue_size) {
    ++state_->counts.dropped;
    return;
  }
  const bool first = state_->queue.empty();
  state_->queue.push_back(std::move(span));
  const bool full = state_->queue.size() >= state_->settings.max_export_batch_size;
  lock.unlock();
  // The thread sleeps without a timer while the queue is empty: the first span starts it.
  if (first || full) state_->wake.notify_one();
}

bool BatchProcessor::force_flush(Clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  if (state_->finished) return state_->queue.empty();
  const std::uint64_t ticket = ++state_->flush_requested;
  state_->wake.notify_one();
  return state_->done.wait_until(lock, deadline,
                                 [&] { return state_->flush_done >= ticket || state_->finished; });
}

std::expected<void, std::string> BatchProcessor::shutdown(std::chrono::milliseconds limit) {
  if (shut_down_) return std::unexpected("the tracer provider is shut down already");
  shut_down_ = true;
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->stop_deadline = deadline;
  state_->wake.notify_one();
  const bool finished = state_->done.wait_until(lock, deadline + std::chrono::milliseconds(200),
                                                [&] { return state_->finished; });
  lock.unlock();
  if (!finished) {
    // The thread owns its state; leave it to end on its own rather than block the exit.
    thread_.detach();
    return std::unexpected("the span export did not finish within " +
                           std::to_string(limit.count()) + " ms");
  }
  thread_.join();
  return {};
}

BatchProcessor::Counts BatchProcessor::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

void BatchProcessor::run(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  const BatchSettings& settings = state->settings;
  auto next_export = Clock::now() + settings.schedule_delay;
  for (;;) {
    if (state->queue.empty()) {
      // Nothing to send: sleep without a timer until a span, a flush or the stop comes, so that
      // an idle processor never wakes up (and a zero delay never spins).
      state->wake.wait(lock, [&] {
        return state->stop || !state->queue.empty() || state->flush_requested > state->flush_done;
      });
      next_export = std::max(next_export, Clock::now() + settings.schedule_delay);
    }
    state->wake.wait_until(lock, next_export, [&] {
      return state->stop || state->queue.size() >= settings.max_export_batch_size ||
             state->flush_requested > state->flush_done;
    });
    const bool stopping = state->stop;
    const std::uint64_t flush_target = state->flush_requested;
    const bool drain = stopping || flush_target > state->flush_done;
    const bool due = Clock::now() >= next_export;
    if (drain || due || state->queue.size() >= settings.max_export_batch_size) {
      // A full batch or the timer sends what is there in batches; a flush or shutdown sends
      // everything queued.
      do {
        if (state->queue.empty()) break;
        const std::size_t count = std::min(state->queue.size(), settings.max_export_batch_size);
        std::vector<SpanData> batch(std::make_move_iterator(state->queue.begin()),
                                    std::make_move_iterator(state->queue.begin() + count));
        state->queue.erase(state->queue.begin(), state->queue.begin() + count);
        const auto deadline =
            std::min(Clock::now() + settings.export_timeout,
                     state->stop ? state->stop_deadline : Clock::time_point::max());
        lock.unlock();
        // A failed export (no collector, a refusing one) loses this batch only.
        const auto result = state->exporter->export_spans(batch, deadline);
        lock.lock();
        if (result) {
          state->counts.exported += count;
        } else {
          ++state->counts.failed_exports;
        }
      } while (drain || state->queue.size() >= settings.max_export_batch_size);
      next_export = Clock::now() + settings.schedule_delay;
      if (flush_target > state->flush_done) state->flush_done = flush_target;
      state->done.notify_all();
    }
    if (stopping && state->queue.empty()) {
      state->finished = true;
      state->done.notify_all();
      return;
    }
  }
}

}  // namespace tarnwick::qmk_logger
