#pragma once

// The messages between the probe and its monitoring modules (autogen::momo) and the helpers that
// decode, encode, compare and render them.
#include "momo.pb.h"                         // IWYU pragma: export
#include "protobuf_messages/decode_error.h"  // IWYU pragma: export
