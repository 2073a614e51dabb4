#pragma once

#include <cstdint>

#include "momo_source/instance/failure_kind.h"
#include "publisher_queue/packed_element.h"

namespace tarnwick::momo_source {

// The error result the core receives for a failed instance: a JobDataMessage holding only a
// sensor result with response 2, the failure's text and its code.
tarnwick::publisher_queue::PackedElement error_result(const instance::FailureKind& kind,
                                                      std::int32_t job_number);

// Offers the error result without waiting; a full or closed queue drops it with a WARN.
void emit_error(const instance::FailureKind& kind, std::int32_t job_number,
                tarnwick::publisher_queue::JobDataSender& sender);

}  // namespace tarnwick::momo_source
