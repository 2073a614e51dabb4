/*
 * Encodes batches of spans as OTLP protobuf messages and posts them over HTTP with libcurl.
 * HttpExporter::create sets the options that stay the same on one curl handle, and export_spans
 * adds the body and time-out for each request, so the handle can reuse its connection. Failures
 * come back as error text; nothing is retried here.
 */
#include "qmk_logger/otel_exporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "otlp_trace.pb.h"

#ifdef QMK_LOGGER_OTEL_GZIP
#include <zlib.h>
#endif

namespace tarnwick::qmk_logger {
namespace {

constexpr const char* kScopeName = "qmk-logger";
constexpr const char* kScopeVersion = "0.16.1";

void fill(tarnwick::otlp::KeyValue& out, const Attribute& attribute) {
  out.set_key(attribute.key);
  auto* value = out.mutable_value();
  // The last branch takes whatever is not a string, bool or 64-bit integer as a double, so a new
  // value type in Attribute needs its own branch.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          value->set_string_value(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          value->set_bool_value(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          value->set_int_value(v);
        } else {
          value->set_double_value(v);
        }
      },
      attribute.value);
}

// The raw bytes of an id, not its hex form, since the protobuf fields are binary. The explicit
// length keeps zero bytes.
std::string bytes(std::span<const std::uint8_t> id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

#ifdef QMK_LOGGER_OTEL_GZIP
std::expected<std::string, std::string> gzip(const std::string& body) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::unexpected("cannot start gzip compression");
  }
  // Room for the worst case, so that the single deflate call below can finish without a loop for
  // more output.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes written; total_out is read before deflateEnd releases the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Anything but Z_STREAM_END means the stream is incomplete and must not be sent.
  if (result != Z_STREAM_END) return std::unexpected("gzip compression failed");
  return out;
}
#endif

// Drops the response body, which curl would otherwise write to stdout. Returning the full size
// matters: a different count makes curl abort the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::expected<std::unique_ptr<HttpExporter>, std::string> HttpExporter::create(
    ExporterSettings settings, KeyValues resource) {
#ifndef QMK_LOGGER_OTEL_GZIP
  if (settings.gzip) return std::unexpected("gzip compression is not part of this build");
#endif
  static std::once_flag curl_ready;
  static CURLcode global_result = CURLE_OK;
  // Global set-up runs once per process, even when several threads create exporters. The result is
  // static, so after a failure later calls report the same error instead of trying again.
  std::call_once(curl_ready, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) return std::unexpected(curl_easy_strerror(global_result));

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected("cannot create an HTTP client");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  if (settings.gzip) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  for (const auto& [key, value] : settings.headers) {
    // curl_slist_append copies the text, so the temporary string may go away after the call.
    headers = curl_slist_append(headers, (key + ": " + value).c_str());
  }
  if (headers == nullptr) {
    curl_easy_cleanup(curl);
    return std::unexpected("cannot build the request headers");
  }
  curl_easy_setopt(curl, CURLOPT_URL, settings.endpoint.c_str());
  // Curl keeps only a pointer to this list, so the exporter holds it as long as the handle. The
  // URL above is copied, which is why settings can be moved below.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  // Limits the handle to HTTP and HTTPS, whatever else the libcurl in use supports.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The constructor is private, so make_unique cannot reach it. From here on the exporter owns
  // both the handle and the header list.
  return std::unique_ptr<HttpExporter>(
      new HttpExporter(std::move(settings), std::move(resource), curl, headers));
}

HttpExporter::HttpExporter(ExporterSettings settings, KeyValues resource, void* curl, void* headers)
    : settings_(std::move(settings)),
      resource_(std::move(resource)),
      curl_(curl),
      headers_(headers) {}

HttpExporter::~HttpExporter() {
  // The handle goes first because it still points to the header list.
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

std::string HttpExporter::encode(std::span<const SpanData> spans) const {
  tarnwick::otlp::ExportTraceServiceRequest request;
  // All spans of a request share one resource and one scope, so the resource attributes are
  // written once per request, not once per span.
  auto* resource_spans = request.add_resource_spans();
  for (const auto& [key, value] : resource_) {
    fill(*resource_spans->mutable_resource()->add_attributes(), Attribute{key, value});
  }
  auto* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name(kScopeName);
  scope_spans->mutable_scope()->set_version(kScopeVersion);
  for (const SpanData& data : spans) {
    auto* span = scope_spans->add_spans();
    span->set_trace_id(bytes(data.trace_id));
    span->set_span_id(bytes(data.span_id));
    span->set_trace_state(data.trace_state);
    // Left unset for a root span, which is how OTLP marks a span without a parent.
    if (data.parent_span_id) span->set_parent_span_id(bytes(*data.parent_span_id));
    span->set_name(data.name);
    span->set_kind(tarnwick::otlp::Span::SPAN_KIND_INTERNAL);
    span->set_start_time_unix_nano(data.start_time_unix_nano);
    span->set_end_time_unix_nano(data.end_time_unix_nano);
    for (const Attribute& attribute : data.attributes) fill(*span->add_attributes(), attribute);
    for (const SpanEventData& event : data.events) {
      auto* out = span->add_events();
      out->set_time_unix_nano(event.time_unix_nano);
      out->set_name(event.name);
      for (const Attribute& attribute : event.attributes) fill(*out->add_attributes(), attribute);
    }
    // Calling the mutable accessor is enough to put an empty status message into the span, which
    // reads as "unset".
    span->mutable_status();
  }
  return request.SerializeAsString();
}

std::expected<void, std::string> HttpExporter::export_spans(
    std::span<const SpanData> spans, std::chrono::steady_clock::time_point deadline) {
  // An empty batch counts as success and sends no request.
  if (spans.empty()) return {};
  std::string body = encode(spans);
#ifdef QMK_LOGGER_OTEL_GZIP
  if (settings_.gzip) {
    auto packed = gzip(body);
    if (!packed) return std::unexpected(packed.error());
    body = std::move(*packed);
  }
#endif
  // Measured after encoding and compression, so their time counts against the deadline. With 3
  // seconds left and the default time-out of 10 seconds, the request gets 3 seconds.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const auto timeout = std::min(settings_.timeout, left);
  // The cast above rounds down, so less than a millisecond left also ends here. Zero must not
  // reach CURLOPT_TIMEOUT_MS, where it means no time-out at all.
  if (timeout.count() <= 0) return std::unexpected("export deadline passed");

  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // The size is given explicitly because the binary body may hold zero bytes, at which curl would
  // otherwise stop. POSTFIELDS does not copy, so body must live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  const CURLcode result = curl_easy_perform(curl);
  // The handle outlives body, so the pointer is cleared before body is destroyed.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  if (result != CURLE_OK) return std::unexpected(curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Curl reports success for any complete HTTP answer, so the status needs its own check.
  // Redirects are not followed by default, so a 302 is an error too.
  if (status < 200 || status > 299) {
    return std::unexpected("collector answered with HTTP status " + std::to_string(status));
  }
  return {};
}

}  // namespace tarnwick::qmk_logger
