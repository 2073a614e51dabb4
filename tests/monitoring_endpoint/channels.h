/*
 * Builds five independent watch channels, each starting from a default-constructed metrics value,
 * and bundles one receiver of each into a MetricsWatcher; a test sends through the public senders
 * and reads through the watcher.
 */
#pragma once

// The five metrics channels a probe would have, with the watcher the endpoint gets.

#include "monitoring_endpoint/metrics.h"

namespace tarnwick::monitoring_endpoint::testing {

struct Channels {
  runtime::WatchSender<scheduler::SchedulerMetrics> scheduler =
      runtime::make_watch(scheduler::SchedulerMetrics{}).first;
  runtime::WatchSender<momo_source::MomoSourceMetrics> momos =
      runtime::make_watch(momo_source::MomoSourceMetrics{}).first;
  runtime::WatchSender<ProcessMetrics> process = runtime::make_watch(ProcessMetrics{}).first;
  runtime::WatchSender<publisher::PublisherMetrics> job =
      runtime::make_watch(publisher::PublisherMetrics{}).first;
  runtime::WatchSender<publisher::PublisherMetrics> fastlane =
      runtime::make_watch(publisher::PublisherMetrics{}).first;

  // The receivers are given by position, and job and fastlane have the same type, so swapping
  // those two would still compile.
  MetricsWatcher watcher() const {
    return {scheduler.subscribe(), momos.subscribe(), process.subscribe(), job.subscribe(),
            fastlane.subscribe()};
  }
};

}  // namespace tarnwick::monitoring_endpoint::testing
