#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::qmk_logger::testing {

struct Request {
  std::string method;
  std::string path;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
};

// A small HTTP/1.1 server on a free loopback port that records every request and answers with
// `status`. While held, it records requests but keeps the answers back until released.
class Collector {
 public:
  explicit Collector(int status = 200);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  void hold();
  void release();

  // The requests so far once there are at least `count`; fewer when `timeout` passes first.
  std::vector<Request> wait_for(std::size_t count,
                                std::chrono::seconds timeout = std::chrono::seconds(30));
  std::vector<Request> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool stopped() const;

  int status_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  bool held_ = false;
  bool stop_ = false;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A loopback port with nobody listening on it.
std::uint16_t unused_port();

}  // namespace tarnwick::qmk_logger::testing
