#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::qmk_logger {

// An unbound unix datagram socket that sends journal entries to one address. The address is
// named on every send, so entries reach a journal that was restarted in the meantime.
class JournalSocket {
 public:
  // Opens the socket and checks that the journal is there by sending it an empty datagram.
  static std::expected<JournalSocket, std::string> open(std::string_view path);

  JournalSocket(JournalSocket&& other) noexcept;
  JournalSocket& operator=(JournalSocket&& other) noexcept;
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;
  ~JournalSocket();

  // How long a send may wait for a journal that does not read. Logging must never stop the
  // probe: after one such wait, sends no longer wait at all (entries the journal cannot take are
  // dropped) until one is taken again.
  static constexpr std::chrono::milliseconds kSendPatience{1000};

  // Sends one entry from any thread. An entry too large for one datagram goes in a sealed
  // memory file passed along with an empty datagram. False when it could not be sent.
  bool send(std::string_view entry) const;

 private:
  JournalSocket(int fd, const sockaddr_un& address, socklen_t address_size)
      : fd_(fd), address_(address), address_size_(address_size) {}

  bool send_datagram(std::string_view data, int passed_fd) const;
  bool send_in_memfd(std::string_view entry) const;

  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
  // The journal let a send wait out kSendPatience and has not taken an entry since.
  mutable std::atomic<bool> stalled_{false};
};

}  // namespace tarnwick::qmk_logger
