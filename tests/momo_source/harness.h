#pragma once

// Runs a MomoSource task on a private io_context thread and gives the test thread blocking
// access to its queues and metrics.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "momo_source/momo_source.h"
#include "protobuf_messages/next.h"

namespace tarnwick::momo_source::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kWait{30};

inline momo::SensorSettings make_settings(
    std::initializer_list<std::pair<const std::string, std::string>> entries,
    std::string name = "sensor") {
  autogen::next::SensorDataMessage message;
  message.set_name(std::move(name));
  for (const auto& [key, value] : entries) (*message.mutable_settings())[key] = value;
  return momo::SensorSettings::from_decrypted(std::move(message));
}

class Harness {
 public:
  explicit Harness(MomoSource source, std::size_t capacity = 64, std::size_t job_capacity = 64)
      : work_(boost::asio::make_work_guard(io_)) {
    auto [tx, rx] = command_queue(capacity);
    auto [job_tx, job_rx] = tarnwick::publisher_queue::ElementQueue::create(job_capacity);
    jobs_.emplace(std::move(job_rx));
    metrics_.emplace(source.metrics());
    source.set_error_sender(std::move(job_tx));
    commands_.emplace(std::move(tx));
    finished_ = done_.get_future();
    boost::asio::co_spawn(io_, run_task(std::move(source), std::move(rx), done_),
                          boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  ~Harness() {
    commands_.reset();
    work_.reset();
    if (!stopped_) {
      // Let the task finish its drain if it can; a stuck task is abandoned with the context.
      finished_.wait_for(kWait);
    }
    io_.stop();
    thread_.join();
  }

  // Runs `work` on the io_context and waits for its value.
  template <typename T>
  T block_on(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return future.get();
  }

  // Sends a command, waiting for room like the scheduler does.
  void send(MomoSourceCommand command) {
    auto sent = block_on(commands_->send(std::move(command)));
    ASSERT_TRUE(sent.has_value());
  }

  // Waits until the published metrics satisfy `pred` and returns them.
  template <typename Pred>
  MomoSourceMetrics wait_metrics(Pred pred) {
    runtime::WatchReceiver<MomoSourceMetrics> rx = *metrics_;
    auto got = block_on(rx.wait_for(pred));
    EXPECT_TRUE(got.has_value());
    return got.value_or(MomoSourceMetrics{});
  }

  MomoSourceMetrics current_metrics() const { return metrics_->current(); }
  runtime::WatchReceiver<MomoSourceMetrics> metrics() const { return *metrics_; }

  // The next error result on the job-data queue.
  autogen::next::JobDataMessage next_result() {
    std::optional<tarnwick::publisher_queue::PackedElement> element = block_on(jobs_->recv());
    EXPECT_TRUE(element.has_value());
    if (!element) return {};
    auto decoded = protobuf_messages::decode<autogen::next::JobDataMessage>(element->bytes);
    EXPECT_TRUE(decoded.has_value());
    EXPECT_EQ(element->job_id, decoded->sensor_result().sensor_id());
    return decoded.value_or(autogen::next::JobDataMessage{});
  }

  std::size_t results_waiting() const { return jobs_->size(); }

  // Closes the inbound queue and takes the momo source back from its task.
  MomoSource stop() {
    commands_.reset();
    stopped_ = true;
    if (finished_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the momo source did not end";
      std::abort();
    }
    return finished_.get();
  }

  boost::asio::io_context& io() { return io_; }

 private:
  static boost::asio::awaitable<void> run_task(MomoSource source, CommandReceiver rx,
                                               std::promise<MomoSource>& done) {
    done.set_value(co_await MomoSource::run(std::move(source), std::move(rx)));
  }

  boost::asio::io_context io_;
  std::promise<MomoSource> done_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<CommandSender> commands_;
  std::optional<tarnwick::publisher_queue::JobDataReceiver> jobs_;
  std::optional<runtime::WatchReceiver<MomoSourceMetrics>> metrics_;
  std::future<MomoSource> finished_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::momo_source::testing
