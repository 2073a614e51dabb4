#include "monitoring_endpoint/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tarnwick::monitoring_endpoint {

namespace {

// A request's header block beyond this is refused: the endpoint takes no large requests. The
// same bound as on the HTTP/1.1 side, and it bounds what a peer's open streams can hold.
constexpr std::size_t kHeaderBytesLimit = 8 * 1024;
// Output is written in pieces of about this size: a peer that opens large flow-control windows
// and then reads nothing must not make the whole of every answer wait in our memory at once.
constexpr std::size_t kWriteChunk = 64 * 1024;

struct Stream {
  Request request;
  // Sum of name and value lengths received so far, pseudo-headers and trailers included.
  std::size_t header_bytes = 0;
  Response response;
  // How much of response.body read_body has already handed to nghttp2; never larger than the body.
  std::size_t offset = 0;
};

class Session {
 public:
  explicit Session(const Router& router) : router_(router) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool start(const std::optional<H2Upgrade>& upgrade) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_send);
    const int made = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;

    const std::array<nghttp2_settings_entry, 1> settings{
        {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
        0) {
      return false;
    }
    if (upgrade) {
      const auto* payload = reinterpret_cast<const std::uint8_t*>(upgrade->settings.data());
      if (nghttp2_session_upgrade2(session_, payload, upgrade->settings.size(), 0, nullptr) != 0) {
        return false;
      }
      // The upgraded request is stream 1, half closed by the client already.
      Stream& stream = streams_[1];
      stream.request = upgrade->request;
      respond(1);
    }
    return true;
  }

  // Feeds received bytes; false on a protocol error.
  bool receive(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Requests completed by these bytes are routed and their answers queued before this call
    // returns; nothing is written to the socket yet.
    const auto used = nghttp2_session_mem_recv(session_, data, bytes.size());
    return used >= 0;
  }

  // Takes the frames the session wants to send, until `out` holds at least `limit` bytes (a
  // frame is never split); false on an error.
  bool take_output(std::string& out, std::size_t limit) {
    // The limit is tested before a frame is added, so the result may exceed it by one frame: at
    // 65,000 bytes, a DATA frame of 16,384 bytes plus its 9-byte header still goes in, giving
    // 81,393.
    while (out.size() < limit) {
      const std::uint8_t* data = nullptr;
      const auto length = nghttp2_session_mem_send(session_, &data);
      if (length < 0) return false;
      if (length == 0) return true;
      // Copied at once, since nghttp2 keeps the returned bytes valid only until the next send
      // call.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    return true;
  }

  bool wants_read() const { return nghttp2_session_want_read(session_) != 0; }

  // Whether a request began or an answer moved on since the last call.
  bool take_progress() { return std::exchange(progressed_, false); }

 private:
  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Session& session = self(user_data);
      session.streams_[frame->hd.stream_id];
      session.progressed_ = true;
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
      self(user_data).progressed_ = true;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& streams = self(user_data).streams_;
    const auto found = streams.find(frame->hd.stream_id);
    if (found == streams.end()) return 0;
    Stream& stream = found->second;
    // Counted before anything is stored, so an oversized value is never kept. With 8,000 bytes
    // counted, a ":path" of 187 bytes reaches exactly 8,192 and passes; one byte more is refused.
    stream.header_bytes += name_length + value_length;
    // Too large a header block: nghttp2 resets the stream.
    if (stream.header_bytes > kHeaderBytesLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") {
      stream.request.method = std::move(text);
    } else if (key == ":path") {
      stream.request.target = std::move(text);
    } else if (key == ":authority") {
      // Stored as "host", so that handlers find the authority where HTTP/1.1 requests carry it.
      stream.request.headers.emplace_back("host", std::move(text));
    } else if (!key.starts_with(':')) {
      // Other pseudo-headers, such as ":scheme", are dropped. Repeated names stay separate entries
      // in arrival order.
      stream.request.headers.emplace_back(std::string(key), std::move(text));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    const bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    // END_STREAM sits on the HEADERS frame of a request without a body, otherwise on the last DATA
    // or trailer frame. Request body bytes are not stored, as no callback for data chunks is set.
    if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Session& session = self(user_data);
      // respond() indexes the map and would create an entry for an unknown stream, hence the test.
      if (session.streams_.contains(frame->hd.stream_id)) session.respond(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    // Frees request and response together; the body has to survive until here because read_body
    // copies from it piece by piece.
    self(user_data).streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user_data) {
    auto& streams = self(user_data).streams_;
    const auto found = streams.find(stream_id);
    if (found == streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& stream = found->second;
    const std::string_view body = stream.response.body;
    // A body of 40,000 bytes asked for in pieces of 16,384 yields 16,384, 16,384 and 7,232. The
    // subtraction cannot wrap, since offset grows only by what was left.
    const std::size_t count = std::min(length, body.size() - stream.offset);
    if (count > 0) std::memcpy(buffer, body.data() + stream.offset, count);
    stream.offset += count;
    // Set along with the last bytes, so no further call is needed to signal the end.
    if (stream.offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  void respond(std::int32_t stream_id) {
    Stream& stream = streams_[stream_id];
    stream.response = router_.handle(stream.request);
    stream.offset = 0;
    // These strings need names of their own: the header entries below hold only pointers, which
    // must stay valid until the submit call has copied them.
    const std::string status = std::to_string(stream.response.status);
    const std::string length = std::to_string(stream.response.body.size());
    std::vector<nghttp2_nv> headers;
    const auto add = [&headers](std::string_view name, std::string_view value) {
      headers.push_back(
          nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // Pseudo-headers have to come before regular fields in an HTTP/2 header block.
    add(":status", status);
    for (const auto& [name, value] : stream.response.headers) add(name, value);
    add("content-length", length);
    nghttp2_data_provider body{};
    body.read_callback = &Session::read_body;
    // nghttp2 copies the header block while submitting.
    nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                            stream.response.body.empty() ? nullptr : &body);
  }

  const Router& router_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool progressed_ = false;
};

// Maps both alphabets to one set of values: letters give 0 to 51, digits 52 to 61. Any other
// character, '=' included, gives -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One left-over character carries 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // Old bits shifted out at the top do no harm, as at most 12 are pending. For "TQ", 19 and 16
    // give 1232 with 12 bits; 1232 >> 4 is 77, the letter 'M', and the last 4 bits are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

boost::asio::awaitable<void> serve_h2(boost::beast::tcp_stream& stream, const Router& router,
                                      std::string received, std::optional<H2Upgrade> upgrade,
                                      const ConnectionLimits& limits) {
  auto session = std::make_unique<Session>(router);
  if (!session->start(upgrade)) co_return;
  if (!received.empty() && !session->receive(received)) co_return;
  std::vector<char> buffer(16 * 1024);
  std::string output;
  // Only requests and answers keep the connection: a peer that merely pings, or holds a stream
  // open without ever reading its answer, gives its place back.
  auto idle_until = std::chrono::steady_clock::now() + limits.h2_idle;
  for (;;) {
    output.clear();
    if (!session->take_output(output, kWriteChunk)) co_return;
    if (session->take_progress()) idle_until = std::chrono::steady_clock::now() + limits.h2_idle;
    if (!output.empty()) {
      stream.expires_after(limits.write);
      auto [error, written] = co_await boost::asio::async_write(
          stream, boost::asio::buffer(output), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      continue;  // the session may have more to send before it needs the peer
    }
    // Only the peer's frames (window updates among them) can move the session on.
    if (!session->wants_read()) co_return;
    if (std::chrono::steady_clock::now() >= idle_until) co_return;
    stream.expires_at(idle_until);
    auto [error, read] = co_await stream.async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    if (!session->receive(std::string_view(buffer.data(), read))) {
      // Let the session say goodbye (GOAWAY) before the connection closes.
      output.clear();
      if (session->take_output(output, kWriteChunk) && !output.empty()) {
        stream.expires_after(limits.write);
        co_await boost::asio::async_write(stream, boost::asio::buffer(output),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_return;
    }
  }
}

}  // namespace tarnwick::monitoring_endpoint
