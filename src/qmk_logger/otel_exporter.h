#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "qmk_logger/otel_env.h"
#include "qmk_logger/otel_span_data.h"

namespace tarnwick::qmk_logger {

// Sends spans to an OTLP collector: one protobuf-encoded ExportTraceServiceRequest per POST.
// Not thread-safe: the batch processor's thread is its only user.
class HttpExporter {
 public:
  static std::expected<std::unique_ptr<HttpExporter>, std::string> create(ExporterSettings settings,
                                                                          KeyValues resource);

  HttpExporter(const HttpExporter&) = delete;
  HttpExporter& operator=(const HttpExporter&) = delete;
  ~HttpExporter();

  // One request, given up at the settings' time-out or at `deadline`, whichever comes first.
  // An error for a failed transfer or a status other than 2xx.
  std::expected<void, std::string> export_spans(std::span<const SpanData> spans,
                                                std::chrono::steady_clock::time_point deadline);

  // The request body for `spans`, before any compression.
  std::string encode(std::span<const SpanData> spans) const;

 private:
  HttpExporter(ExporterSettings settings, KeyValues resource, void* curl, void* headers);

  ExporterSettings settings_;
  KeyValues resource_;
  void* curl_;     // CURL*
  void* headers_;  // curl_slist*
};

}  // namespace tarnwick::qmk_logger
