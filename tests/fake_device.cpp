// SPDX-License-Identifier: MIT
#include "tests/fake_device.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace zelquist::testing {

std::uint16_t OpcodeOf(const Bytes& p) { return p.size() < 2 ? 0 : static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The block number is bytes 2 and 3, high byte first; for example {0, 3, 0x01, 0x02} gives 0x0102
// = 258.
std::uint16_t BlockNumberOf(const Bytes& p) {
  return p.size() < 4 ? 0 : static_cast<std::uint16_t>(p[2] << 8 | p[3]);
}

sockaddr_in LoopbackAddress(std::uint16_t port, const char* ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ::inet_addr(ip);
  return a;
}

std::uint16_t PortOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

namespace {

// Port 0 lets the kernel pick a free port, read back later through getsockname; a failed socket or
// bind throws instead of returning.
int BoundSocket(const char* ip, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = LoopbackAddress(port, ip);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("fake device cannot bind ") + ip);
  return s;
}

// A port the kernel chose shows here; if getsockname fails, the zeroed address comes back.
sockaddr_in LocalAddress(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

}  // namespace

// The socket order matches Via's enumerators, so Run can cast an index to Via and back; the thread
// starts last, once every descriptor it polls exists.
FakeDevice::FakeDevice(Script script, std::uint16_t listen_port) : script_(std::move(script)) {
  sockets_[0] = BoundSocket("127.0.0.1", listen_port);
  sockets_[1] = BoundSocket("127.0.0.1", 0);
  sockets_[2] = BoundSocket("127.0.0.2", 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

// The eventfd write wakes Run's poll so it returns; the join comes before closing, since the
// thread still uses these descriptors.
FakeDevice::~FakeDevice() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  for (int s : sockets_) ::close(s);
  ::close(stop_fd_);
}

sockaddr_in FakeDevice::ListenAddress() const { return LocalAddress(sockets_[0]); }
sockaddr_in FakeDevice::TransferAddress() const { return LocalAddress(sockets_[1]); }
sockaddr_in FakeDevice::StrangerAddress() const { return LocalAddress(sockets_[2]); }

// Run appends from its own thread, so a copy is taken under the lock.
std::vector<FakeDevice::Received> FakeDevice::Packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

void FakeDevice::Run() {
  using Clock = std::chrono::steady_clock;
  int index = 0;
  std::vector<Due> due;  // delayed replies, in the order they fall due
  for (;;) {
    // With nothing due, poll waits without limit; otherwise it waits until the earliest due reply,
    // rounded up so as not to wake early and floored at 0 when overdue (2.3 ms left gives 3).
    int timeout = -1;
    if (!due.empty())
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(due.front().when - Clock::now()).count()));
    pollfd fds[4] = {{sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}, {sockets_[2], POLLIN, 0},
                     {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0) continue;
    // A stop wins over due replies and datagrams already waiting.
    if (fds[3].revents) return;
    // The due list is kept sorted, so sending from the front until one lies ahead sends exactly
    // those whose time has come.
    while (!due.empty() && due.front().when <= Clock::now()) {
      const Due& d = due.front();
      ::sendto(d.socket, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
      due.erase(due.begin());
    }
    for (int i = 0; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // 70000 bytes exceeds any UDP datagram, so none is cut short.
      Received packet{Bytes(70000), static_cast<Via>(i), {}, {}};
      socklen_t len = sizeof packet.from;
      ssize_t n = ::recvfrom(sockets_[i], packet.bytes.data(), packet.bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&packet.from), &len);
      if (n < 0) continue;
      packet.when = Clock::now();
      packet.bytes.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        packets_.push_back(packet);
      }
      // The index counts datagrams across all three sockets together; the script runs outside the
      // lock.
      for (const Reply& reply : script_(packet, index)) {
        const int socket = sockets_[static_cast<int>(reply.via)];
        if (reply.after.count() == 0) {
          ::sendto(socket, reply.bytes.data(), reply.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&packet.from), sizeof packet.from);
          continue;
        }
        // upper_bound keeps the list ordered by time, and replies due at the same moment leave in
        // the order they were scheduled.
        Due d{packet.when + reply.after, socket, reply.bytes, packet.from};
        due.insert(std::upper_bound(due.begin(), due.end(), d, [](const Due& a, const Due& b) { return a.when < b.when; }),
                   std::move(d));
      }
      ++index;
    }
  }
}

Replies Silent(const FakeDevice::Received&, int) { return {}; }

Replies AckEverything(const FakeDevice::Received& packet, int) {
  // A data packet (opcode 3) is acknowledged with its own block; anything else, such as a write
  // request, gets acknowledgement 0.
  const std::uint16_t block = OpcodeOf(packet.bytes) == 3 ? BlockNumberOf(packet.bytes) : 0;
  return {{FakeDevice::Via::Transfer, Ack(block)}};
}

}  // namespace zelquist::testing
