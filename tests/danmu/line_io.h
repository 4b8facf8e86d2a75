// The line-delimited JSON of the comment bridge on a loopback socket, as the stand-ins of the sibling program
// speak it: the tests' peer and the bench's. Blocking; no test framework needed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/json.h"

namespace qw::test {

// Sends all of `bytes`; false when the other side is gone.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The next line as JSON (null when it is not JSON), from what `buf` holds and then from the socket; nothing
// when the other side closed, `stop` is raised, or after `secs`.
inline std::optional<Json> read_json_line(int fd, std::string& buf, double secs, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(secs * 1000));
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = parse_json(line);
      return j ? *j : Json();
    }
    if (stop || std::chrono::steady_clock::now() >= until) return std::nullopt;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace qw::test
