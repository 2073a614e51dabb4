#pragma once

// What the two runners of the real binary share: the environment it is given and the reading
// of its two outputs.

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarnwick {

// The test's own environment without any TARNWICK__ variable (whatever its case), plus
// `extra_env`: a developer's settings never reach the binary under test.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string upper = text.substr(0, 10);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != "TARNWICK__") env.push_back(text);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

// One read from each descriptor that `poll` reported ready, handed to `take(index, bytes)`; a
// descriptor at its end is closed and set to -1.
template <typename Take>
void read_ready(std::vector<pollfd>& fds, Take&& take) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n <= 0) {
      close(fds[i].fd);
      fds[i].fd = -1;
      continue;
    }
    take(i, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace tarnwick
