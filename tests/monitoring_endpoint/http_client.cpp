/*
 * Sends requests over blocking sockets and gathers the replies into Answer values. Each entry
 * point opens its own Connection; the HTTP/1.1 paths let Beast write and parse messages, while the
 * HTTP/2 path feeds socket bytes to an nghttp2 session whose callbacks fill the answers by stream.
 * For an upgrade the HTTP/1.1 exchange comes first, and bytes received past its head must enter
 * the session before the socket is read again. A broken exchange surfaces as an exception, except
 * in raw_exchange, where a read error just ends the result.
 */
#include "monitoring_endpoint/http_client.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tarnwick::monitoring_endpoint::testing {

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void limit_waits(tcp::socket& socket) {
  // A test must never hang on a server that stopped answering.
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// io is declared first because socket is built on it and must be destroyed before it. A refused
// connection throws from the constructor.
struct Connection {
  boost::asio::io_context io;
  tcp::socket socket{io};
  explicit Connection(const tcp::endpoint& server) {
    socket.connect(server);
    socket.set_option(tcp::no_delay(true));
    limit_waits(socket);
  }
};

Answer from_beast(const http::response<http::string_body>& response) {
  Answer out;
  out.status = response.result_int();
  for (const auto& field : response) {
    // A repeated field is visited once per occurrence, so the map keeps its last value.
    out.headers[lower(field.name_string())] = std::string(field.value());
  }
  out.body = response.body();
  return out;
}

// Emits one character per 6 bits and no padding, the form the HTTP2-Settings header takes. The
// single byte 0xFF gives '_' from its top six bits, then 'w' (index 48) from the last two shifted
// up.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Old bits may fall off the top, but at most 4 are still pending when a byte is added, so
    // nothing needed is lost.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
  return out;
}

// The client side of one HTTP/2 connection.
class H2Client {
 public:
  // Sizes answers_ once, so pointers from answer() stay valid. The session keeps this as user
  // data, so the object must stay at one address while the session lives.
  explicit H2Client(std::size_t streams) : answers_(streams) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session holds its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(callbacks);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  nghttp2_session* session() { return session_; }

  // Ties a stream to its slot in answers_ and raises the number of closes run() waits for. The
  // index must be below the count given to the constructor.
  void expect(std::int32_t stream_id, std::size_t index) { index_of_[stream_id] = index; }

  void submit(const std::string& authority, const std::string& path, std::size_t index) {
    const auto nv = [](std::string_view name, std::string_view value) {
      // Without a no-copy flag nghttp2 copies the text, so the strings need to live only until the
      // submit call returns.
      return nghttp2_nv{
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::array<nghttp2_nv, 4> headers{nv(":method", "GET"), nv(":scheme", "http"),
                                            nv(":authority", authority), nv(":path", path)};
    // No data provider means no body, so the request headers also end our side of the stream. This
    // only queues the request; run() sends it.
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr, this);
    if (id < 0) throw std::runtime_error("cannot submit an HTTP/2 request");
    expect(id, index);
  }

  // Runs the connection until every expected stream closed.
  void run(tcp::socket& socket, std::string_view already_received) {
    if (!already_received.empty()) feed(already_received);
    std::array<char, 16384> buffer{};
    while (closed_ < index_of_.size()) {
      // Send everything queued before blocking in a read: the server may be waiting for the
      // preface, a request or an acknowledgement. The bytes belong to the session and are valid
      // only until its next send call.
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto length = nghttp2_session_mem_send(session_, &data);
        if (length < 0) throw std::runtime_error("HTTP/2 send failed");
        if (length == 0) break;
        boost::asio::write(socket, boost::asio::buffer(data, static_cast<std::size_t>(length)));
      }
      // Sending can close streams too, by a reset for example, and the read would then wait for
      // bytes that may not come.
      if (closed_ >= index_of_.size()) break;
      boost::system::error_code error;
      const std::size_t read = socket.read_some(boost::asio::buffer(buffer), error);
      if (error) throw std::runtime_error("HTTP/2 connection ended: " + error.message());
      feed(std::string_view(buffer.data(), read));
    }
  }

  std::vector<Answer> answers() const { return answers_; }

 private:
  // Runs the callbacks for the frames in these bytes before returning; a frame cut off at the end
  // is continued by the next call.
  void feed(std::string_view bytes) {
    const auto used = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (used < 0) throw std::runtime_error("HTTP/2 protocol error from the server");
  }

  // Gives null for a stream never passed to expect(); the callbacks then ignore its headers and
  // data.
  Answer* answer(std::int32_t stream_id) {
    const auto found = index_of_.find(stream_id);
    return found == index_of_.end() ? nullptr : &answers_[found->second];
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    auto& self = *static_cast<H2Client*>(user_data);
    Answer* answer = self.answer(frame->hd.stream_id);
    if (answer == nullptr) return 0;
    const std::string key(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status") {
      answer->status = static_cast<unsigned>(std::stoul(text));
    } else {
      answer->headers[key] = text;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
    auto& self = *static_cast<H2Client*>(user_data);
    if (Answer* answer = self.answer(stream_id)) {
      // A body can arrive in several chunks.
      answer->body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& self = *static_cast<H2Client*>(user_data);
    // The error code is ignored: a reset stream counts as closed too, so run() can end, and its
    // answer holds just what arrived, with status 0 if no headers did.
    if (self.index_of_.contains(stream_id)) ++self.closed_;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::vector<Answer> answers_;
  std::map<std::int32_t, std::size_t> index_of_;
  std::size_t closed_ = 0;
};

}  // namespace

Answer http1(const tcp::endpoint& server, std::string_view method, std::string_view target,
             const Fields& fields) {
  Connection connection(server);
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  // A method Beast has no verb for goes out as the text given.
  if (request.method() == http::verb::unknown) request.method_string(method);
  request.set(http::field::host, "127.0.0.1");
  // Set after the default Host, so a caller's Host replaces it; of a name given twice only the
  // last value is sent.
  for (const auto& [name, value] : fields) request.set(name, value);
  request.prepare_payload();
  http::write(connection.socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(connection.socket, buffer, response);
  return from_beast(response);
}

std::vector<Answer> http1_keep_alive(const tcp::endpoint& server,
                                     const std::vector<std::string>& targets) {
  Connection connection(server);
  // Shared by all the reads, because one read may take in bytes beyond its response and the next
  // must start with them.
  boost::beast::flat_buffer buffer;
  std::vector<Answer> out;
  for (const std::string& target : targets) {
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(true);
    http::write(connection.socket, request);
    http::response<http::string_body> response;
    http::read(connection.socket, buffer, response);
    out.push_back(from_beast(response));
  }
  return out;
}

std::string raw_exchange(const tcp::endpoint& server, std::string_view bytes) {
  Connection connection(server);
  boost::asio::write(connection.socket, boost::asio::buffer(bytes.data(), bytes.size()));
  std::string out;
  std::array<char, 4096> buffer{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t read = connection.socket.read_some(boost::asio::buffer(buffer), error);
    // End of file is reported as an error with no bytes and is the normal way out; other read
    // errors also keep what came before.
    out.append(buffer.data(), read);
    if (error) break;
  }
  return out;
}

std::vector<Answer> h2(const tcp::endpoint& server, const std::vector<std::string>& targets,
                       H2Start start) {
  Connection connection(server);
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  H2Client client(targets.size());
  const std::array<nghttp2_settings_entry, 1> settings{
      {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}}};
  std::string received;
  std::size_t first_submitted = 0;
  if (start == H2Start::Upgrade) {
    std::array<std::uint8_t, 64> payload{};
    const auto length = nghttp2_pack_settings_payload(payload.data(), payload.size(),
                                                      settings.data(), settings.size());
    if (length < 0) throw std::runtime_error("cannot pack settings");
    // One entry packs to 6 bytes, 2 of id and 4 of value: 00 03 00 00 00 64 for 100 streams,
    // encoded as AAMAAABk.
    const std::string encoded = base64url(std::string_view(
        reinterpret_cast<const char*>(payload.data()), static_cast<std::size_t>(length)));
    const std::string request = "GET " + targets.at(0) + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                "HTTP2-Settings: " +
                                encoded + "\r\n\r\n";
    boost::asio::write(connection.socket, boost::asio::buffer(request));
    std::array<char, 4096> buffer{};
    while (received.find("\r\n\r\n") == std::string::npos) {
      const std::size_t read = connection.socket.read_some(boost::asio::buffer(buffer));
      received.append(buffer.data(), read);
    }
    // Step past the 4 characters of the blank line; what follows is already HTTP/2 and goes to
    // run().
    const auto end = received.find("\r\n\r\n") + 4;
    const std::string head = received.substr(0, end);
    received.erase(0, end);
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("no switch: " + head);
    // The session needs the same settings payload the server got in the header. This opens stream
    // 1 with our side already ended, as the HTTP/1.1 request was complete.
    if (nghttp2_session_upgrade2(client.session(), payload.data(), static_cast<std::size_t>(length),
                                 0, nullptr) != 0) {
      throw std::runtime_error("client upgrade failed");
    }
    // The reply to the upgraded request comes on stream 1, so target 0 is not submitted again and
    // the others get ids from 3 on.
    client.expect(1, 0);
    first_submitted = 1;
  }
  nghttp2_submit_settings(client.session(), NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  for (std::size_t i = first_submitted; i < targets.size(); ++i) {
    client.submit(authority, targets[i], i);
  }
  client.run(connection.socket, received);
  return client.answers();
}

}  // namespace tarnwick::monitoring_endpoint::testing
