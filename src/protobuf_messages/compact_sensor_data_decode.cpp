/*
 * Decodes in up to two tries. A single pass reads the plain form; if it gives up, the whole buffer
 * goes through check_wire and is then read again by the checked reader. Both readers write through
 * a BuilderSink into the same builder.
 */
#include "protobuf_messages/compact_sensor_data_decode.h"

#include "next.pb.h"
#include "protobuf_messages/builder_sink.h"
#include "protobuf_messages/wire_check.h"
#include "protobuf_messages/wire_fields.h"
#include "protobuf_messages/wire_read.h"
#include "protobuf_messages/wire_schema.h"

namespace tarnwick::protobuf_messages {

namespace detail {

void checked_sensor_data(std::string_view bytes, SensorDataBuilder& builder) {
  BuilderSink sink(builder);
  checked_sensor_data_fields(CheckedReader(bytes), sink);
}

bool plain_sensor_data(std::string_view bytes, SensorDataBuilder& builder) {
  BuilderSink sink(builder);
  return plain_sensor_data_fields(bytes, sink);
}

}  // namespace detail

std::expected<CompactSensorData, MessageDecodeError> decode_sensor_data(
    std::span<const std::uint8_t> bytes) {
  // Looked up on the first call and then kept; the language makes this initialisation thread-safe.
  static const detail::Schema& schema =
      detail::schema_for(autogen::next::SensorDataMessage::descriptor());
  if (auto size = detail::check_size(schema.name, bytes); !size) {
    return std::unexpected(std::move(size.error()));
  }
  const std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  detail::SensorDataBuilder builder;
  builder.set_source(source);
  if (!detail::plain_sensor_data(source, builder)) {
    // Malformed, or merely unusual: check the whole buffer, then take the values.
    auto checked = detail::check_wire(schema, bytes);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // The plain pass may have stored some values before it gave up, and they must not mix with
    // those of the second read.
    builder.reset();
    builder.set_source(source);
    detail::checked_sensor_data(source, builder);
  }
  return builder.build();
}

}  // namespace tarnwick::protobuf_messages
