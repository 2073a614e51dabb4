/*
 * Runs a small blocking HTTP server inside the test process: one thread accepts connections, and
 * each connection gets a thread that parses requests, records them and writes an empty answer. The
 * recorded requests and the hold and stop flags share one mutex, and one condition variable
 * announces changes to them. Idle threads sleep in poll on their socket plus a pipe, so one byte
 * in the pipe wakes them for shutdown.
 */
#include "qmk_logger/otel_test_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace tarnwick::qmk_logger::testing {
namespace {

// Binding to port 0 lets the kernel pick a free port, and getsockname then reads the number back
// into the out parameter. The caller owns the returned descriptor.
int bound_socket(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // become, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::uint16_t unused_port() {
  // Bound but never listening: a connection to it is refused.
  std::uint16_t port = 0;
  const int fd = bound_socket(port);
  // The socket stays open (and the port taken) for the rest of the test process.
  (void)fd;
  return port;
}

// The thread starts last because it uses the listening socket and the pipe at once.
Collector::Collector(int status) : status_(status) {
  listen_fd_ = bound_socket(port_);
  if (listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The flags are set first so that a connection waiting in a hold gives up, then the byte wakes the
// threads in poll. The byte is never read, so the pipe stays readable for all of them. Once the
// acceptor is joined, connections_ can no longer grow and is walked without the lock.
Collector::~Collector() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    held_ = false;
  }
  changed_.notify_all();
  (void)!write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string Collector::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Collector::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void Collector::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

std::vector<Request> Collector::wait_for(std::size_t count, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<Request> Collector::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool Collector::stopped() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void Collector::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void Collector::serve(int fd) {
  std::string buffer;
  // Reads more into the buffer; false at the end of the connection or on stop.
  const auto fill = [&] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        close(fd);
        return;
      }
    }
    Request request;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    request.method = request_line.substr(0, first);
    // For "POST /v1/traces HTTP/1.1" the spaces are at 4 and 15, so the path is the 10 characters
    // from index 5.
    request.path = request_line.substr(first + 1, second - first - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // On the last header line_end is npos, and substr cuts the huge length to what is left of
      // the head.
      const std::string line = head.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    const auto length = request.headers.find("content-length");
    const std::size_t body_size =
        length == request.headers.end() ? 0 : std::strtoull(length->second.c_str(), nullptr, 10);
    while (buffer.size() < body_size) {
      if (!fill()) {
        close(fd);
        return;
      }
    }
    request.body = buffer.substr(0, body_size);
    // Bytes past the body stay in the buffer as the start of the next request on this connection.
    buffer.erase(0, body_size);
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
      // The request is recorded before this wait, so wait_for can see it while its answer is held
      // back. Testing stop_ as well keeps the destructor's join from blocking on a held
      // connection.
      changed_.wait(lock, [&] { return !held_ || stop_; });
      if (stop_) {
        close(fd);
        return;
      }
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                               " Answer\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
    if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()) ||
        stopped()) {
      close(fd);
      return;
    }
  }
}

}  // namespace tarnwick::qmk_logger::testing
