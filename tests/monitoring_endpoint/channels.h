/*
 * Starts five watch channels at default-constructed metrics, keeps the senders for a test to
 * publish through, and bundles fresh receivers on them into one watcher.
 */
#pragma once

// The five metrics channels a probe would have, with the watcher the endpoint gets.

#include "monitoring_endpoint/metrics.h"

namespace tarnwick::monitoring_endpoint::testing {

struct Channels {
  runtime::WatchSender<scheduler::metrics::Metrics> scheduler =
      runtime::make_watch(scheduler::metrics::Metrics{}).first;
  runtime::WatchSender<momo_source::metrics::Metrics> momos =
      runtime::make_watch(momo_source::metrics::Metrics{}).first;
  runtime::WatchSender<process_info::metrics::Metrics> process =
      runtime::make_watch(process_info::metrics::Metrics{}).first;
  runtime::WatchSender<publisher::byte_publisher::metrics::Metrics> job =
      runtime::make_watch(publisher::byte_publisher::metrics::Metrics{}).first;
  runtime::WatchSender<publisher::byte_publisher::metrics::Metrics> fastlane =
      runtime::make_watch(publisher::byte_publisher::metrics::Metrics{}).first;

  // The order must match the watcher's fields: job and fastlane have the same receiver type, so
  // swapping them would still compile and mix up the two publishers.
  metrics::MetricsWatcher watcher() const {
    return {scheduler.subscribe(), momos.subscribe(), process.subscribe(), job.subscribe(),
            fastlane.subscribe()};
  }
};

}  // namespace tarnwick::monitoring_endpoint::testing
