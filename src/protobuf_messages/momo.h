#pragma once

// The messages between the probe and its monitoring modules (autogen::momo) and the helpers that
// decode, encode, compare and render them.
#include "momo.pb.h"
#include "protobuf_messages/codec.h"
#include "protobuf_messages/debug_string.h"
#include "protobuf_messages/decode_error.h"
#include "protobuf_messages/equality.h"
