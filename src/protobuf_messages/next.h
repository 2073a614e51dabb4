#pragma once

// The messages between the core and the probe (autogen::next) and the helpers that decode,
// encode, compare and render them, read sensor data from YAML, write the job-data time text and
// size packed batches.
#include "momo.pb.h"
#include "next.pb.h"
#include "protobuf_messages/codec.h"
#include "protobuf_messages/debug_string.h"
#include "protobuf_messages/decode_error.h"
#include "protobuf_messages/equality.h"
#include "protobuf_messages/packed_length.h"
#include "protobuf_messages/sensor_data_yaml.h"
#include "protobuf_messages/time_text.h"
