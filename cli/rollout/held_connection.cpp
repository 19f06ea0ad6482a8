// SPDX-License-Identifier: MIT
#include "cli/rollout/held_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "cli/rollout/tcp_connect.h"

namespace zelquist::cli {

namespace {

// A device on the same network accepts within milliseconds; one that does
// not within this is waited for by probes alone, the upload is not held up.
constexpr auto kAcceptWithin = std::chrono::seconds(1);
// The connection is idle: the kernel tries it every second, so a device
// restarted in less answers with its reset about a second after it is
// back, and one that stays silent for about 6 s has lost it.
constexpr int kKeepIdle = 1;
constexpr int kKeepInterval = 1;
constexpr int kKeepCount = 5;
// What one Check() reads of a service that talks (a greeting), at most.
constexpr int kDrainChunks = 16;

}  // namespace

HeldConnection HeldConnection::Open(const std::string& address, int port) {
  HeldConnection held;
  int error = 0;
  held.fd_ = ConnectBefore(ServiceAddress(address, port), Clock::now() + kAcceptWithin, error);
  if (held.fd_ < 0) {
    held.why_not_ = error == ECANCELED ? "a stop signal came" : std::strerror(error);
    return held;
  }
  const int on = 1;
  ::setsockopt(held.fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(held.fd_, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
  ::setsockopt(held.fd_, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
  ::setsockopt(held.fd_, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  return held;
}

HeldConnection::HeldConnection(HeldConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), why_not_(std::move(other.why_not_)) {}

HeldConnection& HeldConnection::operator=(HeldConnection&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    why_not_ = std::move(other.why_not_);
  }
  return *this;
}

HeldConnection::~HeldConnection() { Release(); }

void HeldConnection::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HeldConnection::State HeldConnection::Check() {
  if (fd_ < 0) return State::None;
  char unused[4096];
  for (int chunk = 0; chunk < kDrainChunks; ++chunk) {
    const ssize_t n = ::recv(fd_, unused, sizeof unused, MSG_DONTWAIT);
    if (n > 0) continue;  // the service talks: not ours to read
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return State::Open;
    // An orderly close first read is said as one even when a reset came
    // after it: only a reset of a connection still open is proof.
    Release();
    return n == 0 ? State::Closed : State::Lost;
  }
  return State::Open;
}

}  // namespace zelquist::cli
