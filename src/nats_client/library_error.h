#pragma once

#include <nats/nats.h>

#include "nats_client/error.h"
#include "nats_client/redact.h"

namespace tarnwick::nats_client::detail {

// An error value from a failed library call made on this thread: the library's own detail
// text when it has one for this status, otherwise the status's text; secrets scrubbed.
Error library_error(natsStatus status, const Redactor* redactor = nullptr);

}  // namespace tarnwick::nats_client::detail
