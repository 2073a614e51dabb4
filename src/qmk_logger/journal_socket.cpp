/*
 * Delivers finished journal entries over a unix datagram socket while limiting how long a stuck
 * reader can hold up the caller. open() hands back a socket only after its send timeout is set and
 * an empty datagram has gone through. send() tries a plain datagram first and turns to a sealed
 * memory file on EMSGSIZE or ENOBUFS. Both routes end in send_datagram, which reports failure
 * through its result and errno and updates the shared stalled_ flag that decides whether the next
 * send may wait.
 */
#include "qmk_logger/journal_socket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace tarnwick::qmk_logger {

std::expected<JournalSocket, std::string> JournalSocket::open(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be strictly shorter than sun_path, so that the zeroed address still holds a
  // terminating null after the copy; the + 1 in the address size counts that byte.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return std::unexpected("journal socket path too long");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto address_size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(std::string("cannot open journal socket: ") + std::strerror(errno));
  // The object owns fd from here on, so the early returns below close it through the destructor.
  JournalSocket socket(fd, address, address_size);
  const auto patience = std::chrono::duration_cast<std::chrono::microseconds>(kSendPatience);
  const timeval limit{static_cast<time_t>(patience.count() / 1000000),
                      static_cast<suseconds_t>(patience.count() % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
    return std::unexpected(std::string("cannot limit journal sends: ") + std::strerror(errno));
  }
  if (!socket.send_datagram({}, -1)) {
    return std::unexpected(std::string("cannot reach the journal: ") + std::strerror(errno));
  }
  return socket;
}

// Leaving -1 behind keeps the moved-from object from closing the descriptor as well. An atomic
// cannot be moved, so its value is loaded and stored anew.
JournalSocket::JournalSocket(JournalSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(other.address_),
      address_size_(other.address_size_),
      stalled_(other.stalled_.load()) {}

JournalSocket& JournalSocket::operator=(JournalSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = other.address_;
    address_size_ = other.address_size_;
    stalled_.store(other.stalled_.load());
  }
  return *this;
}

JournalSocket::~JournalSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool JournalSocket::send(std::string_view entry) const {
  if (send_datagram(entry, -1)) return true;
  // Too large for one datagram: the journal takes such entries as a sealed memory file.
  if (errno == EMSGSIZE || errno == ENOBUFS) return send_in_memfd(entry);
  return false;
}

bool JournalSocket::send_datagram(std::string_view data, int passed_fd) const {
  iovec part{const_cast<char*>(data.data()), data.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&address_);
  message.msg_namelen = address_size_;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed_fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed_fd, sizeof(int));
  }
  // Relaxed order is enough because the flag guards no other data; a thread that sees a change
  // late just makes a send under the older waiting rule.
  const int flags = MSG_NOSIGNAL | (stalled_.load(std::memory_order_relaxed) ? MSG_DONTWAIT : 0);
  while (true) {
    if (::sendmsg(fd_, &message, flags) >= 0) {
      stalled_.store(false, std::memory_order_relaxed);
      return true;
    }
    // A wait that runs out under SO_SNDTIMEO also ends in EAGAIN, so this covers both a timeout
    // and a refusal under MSG_DONTWAIT.
    if (errno == EAGAIN || errno == EWOULDBLOCK) stalled_.store(true, std::memory_order_relaxed);
    if (errno != EINTR) return false;
  }
}

bool JournalSocket::send_in_memfd(std::string_view entry) const {
  const int memfd = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0) return false;
  bool sent = false;
  std::string_view rest = entry;
  while (!rest.empty()) {
    const ssize_t written = ::write(memfd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A write may take just part of the data, so the loop goes on from the first unwritten byte.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The journal only takes a file that can no longer change.
  if (rest.empty() &&
      ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
    // Passing the descriptor gives the receiver its own reference to the file, so closing memfd
    // afterwards does not take the entry away.
    sent = send_datagram({}, memfd);
  }
  ::close(memfd);
  return sent;
}

}  // namespace tarnwick::qmk_logger
