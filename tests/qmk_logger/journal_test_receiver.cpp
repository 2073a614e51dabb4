/*
 * Binds a unix datagram socket and turns what arrives there into journal entries that tests can
 * inspect. Bytes go from `receive`, which takes them from the datagram or from a passed
 * descriptor, through `next_entry` to `parse_journal_entry`. The parser needs no socket and
 * reports malformed input in `parse_error`, whereas an absent result from the receiver means that
 * nothing usable was read.
 */
#include "qmk_logger/journal_test_receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tarnwick::qmk_logger::testing {

std::vector<std::string> ReceivedEntry::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [field, value] : fields) {
    if (field == name) out.push_back(value);
  }
  return out;
}

std::optional<std::string> ReceivedEntry::value(std::string_view name) const {
  auto all = values(name);
  // A repeated field is absent even when its values are equal, so a duplicate can't pass as a
  // single value.
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

// Consumes `data` from the front, one field per round. On an error, the fields parsed before it
// stay in the entry.
ReceivedEntry parse_journal_entry(std::string_view data) {
  ReceivedEntry entry;
  while (!data.empty()) {
    // Whichever delimiter comes first selects the form. For "A=1\n", `end` is 1 and `line_end` is
    // 3, so the value has 3 - 1 - 1 = 1 byte.
    const auto end = data.find_first_of("=\n");
    if (end == std::string_view::npos) {
      entry.parse_error = "field without end";
      return entry;
    }
    std::string name(data.substr(0, end));
    if (data[end] == '=') {
      const auto line_end = data.find('\n', end + 1);
      if (line_end == std::string_view::npos) {
        entry.parse_error = "value without line break";
        return entry;
      }
      entry.fields.emplace_back(std::move(name),
                                std::string(data.substr(end + 1, line_end - end - 1)));
      data.remove_prefix(line_end + 1);
      continue;
    }
    data.remove_prefix(end + 1);
    if (data.size() < 8) {
      entry.parse_error = "short length";
      return entry;
    }
    std::uint64_t size = 0;
    // Starts at the last byte because the length is little-endian: 2C 01 followed by six zeros
    // gives 0x012C = 300. The cast keeps bytes above 0x7F from sign-extending into the sum.
    for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(data[i]);
    data.remove_prefix(8);
    if (data.size() < size + 1 || data[size] != '\n') {
      entry.parse_error = "framed value of wrong length";
      return entry;
    }
    entry.fields.emplace_back(std::move(name), std::string(data.substr(0, size)));
    data.remove_prefix(size + 1);
  }
  return entry;
}

JournalReceiver::JournalReceiver() {
  path_ = dir_.path() / "socket";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  // Equal length is refused too, since the copy below includes the terminating null.
  if (text.size() >= sizeof(address.sun_path)) throw std::runtime_error("temp path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("bind failed");
  }
}

JournalReceiver::~JournalReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

bool JournalReceiver::has_pending() const {
  // A zero timeout makes this a pure query: the datagram stays queued for `receive`.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::optional<JournalReceiver::Datagram> JournalReceiver::receive(
    std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // Larger than any datagram the default send buffer lets through.
  std::string buffer(4 << 20, '\0');
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
  // Truncated data or control messages count as no datagram, so a cut entry never reaches the
  // parser.
  if (got < 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  Datagram datagram;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    const int seals = ::fcntl(fd, F_GET_SEALS);
    constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    // `fcntl` gives -1 for a file without seal support. As -1 has all bits set, the mask test
    // alone would call that file sealed.
    datagram.sealed = seals >= 0 && (seals & kNeeded) == kNeeded;
    struct stat status {};
    ::fstat(fd, &status);
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n =
          ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    ::close(fd);
    datagram.via_memfd = true;
    buffer = std::move(content);
  }
  datagram.bytes = std::move(buffer);
  return datagram;
}

std::optional<ReceivedEntry> JournalReceiver::next_entry(std::chrono::milliseconds timeout) {
  while (true) {
    auto datagram = receive(timeout);
    if (!datagram) return std::nullopt;
    // An empty memory file is still returned, as an entry without fields. Each skipped datagram
    // starts the timeout afresh.
    if (datagram->bytes.empty() && !datagram->via_memfd) continue;
    ReceivedEntry entry = parse_journal_entry(datagram->bytes);
    entry.via_memfd = datagram->via_memfd;
    return entry;
  }
}

}  // namespace tarnwick::qmk_logger::testing
