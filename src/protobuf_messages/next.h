#pragma once

// The messages between the core and the probe (autogen::next) and the helpers that decode,
// encode, compare and render them.
#include "next.pb.h"                         // IWYU pragma: export
#include "protobuf_messages/decode_error.h"  // IWYU pragma: export
