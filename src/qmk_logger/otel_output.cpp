#include "qmk_logger/otel_output.h"

#include "qmk_logger/console_channel.h"

namespace qmk_logger {

std::optional<Output> make_otel_output(const OtelConfig& otel) {
  if (!otel.enabled) return std::nullopt;
  write_all(2, "Failed to create otel exporter: the OTLP exporter is not part of this build\n");
  return std::nullopt;
}

}  // namespace qmk_logger
