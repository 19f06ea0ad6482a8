// SPDX-License-Identifier: MIT
#include "cli/rollout/tcp_connect.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/stop_signals.h"

namespace zelquist::cli {

namespace {

// Waits for the connection to be accepted; 0 when it was, else why not.
int AwaitConnected(int s, Clock::time_point until) {
  for (;;) {
    // Waits both for the socket to become writable (the connect has finished) and for the
    // stop-signal descriptor.
    pollfd fds[2] = {{s, POLLOUT, 0}, {StopSignalFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, MillisecondsUntil(until));
    // Retried after a signal interruption; the timeout is recomputed on each pass, so the deadline
    // holds.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // The stop descriptor alone is ready: ECANCELED, and the signal is left pending for the caller
    // to take.
    if (!fds[0].revents) return ECANCELED;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
  }
}

}  // namespace

sockaddr_in ServiceAddress(const std::string& address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return to;
}

int MillisecondsUntil(Clock::time_point when) {
  // Rounded up, so 0.3 ms left gives 1 rather than a 0 that would make poll return at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  // A passed deadline is clamped to 0, because poll would read -1 as waiting forever.
  return static_cast<int>(std::max<long long>(left, 0));
}

int ConnectBefore(const sockaddr_in& to, Clock::time_point until, int& error) {
  // Non-blocking, so connect returns EINPROGRESS instead of waiting out the kernel's own timeout.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = errno;
    return -1;
  }
  error = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    error = errno == EINPROGRESS ? AwaitConnected(s, until) : errno;
  if (error == 0) return s;
  ::close(s);
  return -1;
}

}  // namespace zelquist::cli
