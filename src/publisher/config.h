#pragma once

#include "config/config.h"

namespace tarnwick::publisher {

// One publisher's section ("job_data_publisher" or "fastlane_publisher"): the queue's
// capacity, the most elements in one batch, and the pause before a failed batch is tried again.
// Its debug form is `tarnwick::config::debug`.
using Config = tarnwick::config::PublisherConfig;

}  // namespace tarnwick::publisher
