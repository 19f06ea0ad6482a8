// SPDX-License-Identifier: MIT
#include "tests/loss_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelquist::testing {

namespace {
// Binds a UDP socket to loopback with port 0, so the kernel picks a free port; Address() reads
// that port back afterwards.
int LoopbackSocket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}
}  // namespace


LossRelay::LossRelay(std::uint16_t server_port, Rule rule)
    : rule_(std::move(rule)),
      client_side_(LoopbackSocket()),
      server_side_(LoopbackSocket()),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      server_(LoopbackAddress(server_port)) {
  // The thread starts only after every member is initialised, because Run() reads the sockets, the
  // stop descriptor and server_ from its first iteration.
  thread_ = std::thread([this] { Run(); });
}

LossRelay::~LossRelay() {
  std::uint64_t one = 1;
  // Adding 1 to the eventfd makes it readable, which wakes the poll in Run() and makes it return.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  // The join comes before the closes, so the relay thread never polls or sends on a descriptor
  // that has already been closed.
  thread_.join();
  ::close(client_side_);
  ::close(server_side_);
  ::close(stop_fd_);
}

sockaddr_in LossRelay::Address() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(client_side_, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

void LossRelay::Run() {
  sockaddr_in client{};
  // At 70000 bytes the buffer is larger than the biggest IPv4 UDP payload (65507), so recvfrom
  // never truncates a datagram.
  Bytes buffer(70000);
  for (;;) {
    pollfd fds[3] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 3, -1) < 0) continue;
    // The stop request is checked before any forwarding, so datagrams that arrive in the same
    // wakeup are left unrelayed.
    if (fds[2].revents) return;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fds[side].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Bytes packet(buffer.begin(), buffer.begin() + n);
      const bool to_server = side == 0;
      // Each datagram refreshes the reply address for its side: the client's is learned from what
      // it sends, and server_ becomes whichever port the server last answered from.
      if (to_server)
        client = from;
      else
        server_ = from;  // follow the server's transfer port
      const Fate fate = rule_(to_server ? Direction::ToServer : Direction::ToClient, packet);
      // Maps the rule's verdict to a send count: Drop sends 0 copies, Duplicate sends 2 and
      // Forward sends 1.
      const int copies = fate == Fate::Drop ? 0 : fate == Fate::Duplicate ? 2 : 1;
      const int out = to_server ? server_side_ : client_side_;
      const sockaddr_in& to = to_server ? server_ : client;
      for (int i = 0; i < copies; ++i)
        ::sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
}

}  // namespace zelquist::testing
