/*
 * Builds the span export chain: protocol check, exporter settings, exporter, batch processor, then
 * an Output whose channel feeds that processor and whose slot shuts it down. Each failing step
 * writes its reason to standard error and gives nullopt; a disabled configuration gives nullopt
 * silently.
 */
#include "qmk_logger/otel_output.h"

#include <memory>
#include <string>

#include "qmk_logger/console_channel.h"
#include "qmk_logger/otel_bridge.h"
#include "qmk_logger/otel_exporter.h"
#include "qmk_logger/otel_processor.h"

namespace tarnwick::qmk_logger {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

// The guard's hold on the tracer provider: dropping the guard exports what is pending.
class TracerProviderSlot : public GuardSlot {
 public:
  explicit TracerProviderSlot(std::shared_ptr<BatchProcessor> processor)
      : processor_(std::move(processor)) {}

  std::string_view name() const override { return "tracer provider"; }

  void shutdown() override {
    // A second call ends here too, since the processor answers a repeated shutdown with an error.
    if (auto result = processor_->shutdown(kShutdownLimit); !result) {
      write_all(2, "Failed shutting down tracer provider: " + result.error() + "\n");
    }
  }

 private:
  std::shared_ptr<BatchProcessor> processor_;
};

}  // namespace

std::optional<Output> make_otel_output(const OtelConfig& otel) {
  return make_otel_output(otel, otel_process_env());
}

std::optional<Output> make_otel_output(const OtelConfig& otel, const OtelEnvLookup& env) {
  if (!otel.enabled) return std::nullopt;
  if (!protocol_supported(env)) {
    write_all(2, "Only HTTP is supported for otel\n");
    return std::nullopt;
  }
  auto settings = exporter_settings(env);
  if (!settings) {
    write_all(2, "Failed to create otel exporter: " + settings.error() + "\n");
    return std::nullopt;
  }
  auto exporter = HttpExporter::create(std::move(*settings), resource_attributes(env));
  if (!exporter) {
    write_all(2, "Failed to create otel exporter: " + exporter.error() + "\n");
    return std::nullopt;
  }
  // The constructor starts the export thread, so this comes after every step that can return
  // nullopt.
  auto processor = std::make_shared<BatchProcessor>(std::move(*exporter), batch_settings(env));
  Output output;
  // No level of its own: whatever the global filter lets through.
  output.entry.level = Level::Trace;
  // Copies the pointer; only the next line may move it, or the bridge would get a null one.
  output.entry.channel = std::make_unique<OtelBridge>(processor);
  output.slot = std::make_unique<TracerProviderSlot>(std::move(processor));
  return output;
}

}  // namespace tarnwick::qmk_logger
