// SPDX-License-Identifier: MIT
// The datagram socket operations the engine uses, over POSIX sockets, named
// after the classic calls. socket, bind, sendto and closesocket keep their
// namesakes' results: a handle or INVALID_SOCKET, 0 for a good bind, 1 or
// more bytes for a good send. Two differ on purpose, as they say below:
// select waits for one socket and a wake-up descriptor and has a fourth
// result, and recvfrom never blocks (the wait before it does the waiting).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelquist::net {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKADDR_IN_SIZE = 16;
static_assert(sizeof(sockaddr_in) == SOCKADDR_IN_SIZE);

// Sockets need no start-up here: these cannot fail.
int WSAStartup(std::uint16_t version);
int WSACleanup();

// An IPv4 UDP socket in blocking mode.
SOCKET socket(int af, int type, int protocol);
// 0 when bound; anything else is a failure.
int bind(SOCKET s, const sockaddr_in& local);
// The number of bytes sent, or 0 or less on failure.
int sendto(SOCKET s, const void* data, int len, const sockaddr_in& to);

inline constexpr int WAIT_READABLE = 1;
inline constexpr int WAIT_TIMEOUT = 0;
inline constexpr int WAIT_FAILED = -1;  // errno tells why; EINTR for a signal
inline constexpr int WAIT_WOKEN = 2;    // wake_fd became readable

// Waits until s is readable, timeout_ms passes, or wake_fd (when not -1)
// becomes readable. Unlike select(2) it has no limit on descriptor numbers.
int select(SOCKET s, int timeout_ms, int wake_fd = -1);

// Receives one datagram of at most len bytes without blocking. Returns its
// length, or -1: with errno EAGAIN when nothing was waiting, EMSGSIZE when
// the datagram was longer than len (it is consumed, never cut to len bytes
// and taken as good). The sender's address is written to from.
int recvfrom(SOCKET s, std::uint8_t* buffer, int len, sockaddr_in& from);

int closesocket(SOCKET s);

// What one datagram of `bytes` (headers of TFTP on) takes from a socket
// buffer as Linux counts it: the kernel allocates up to 32 KiB in powers
// of two, larger ones in pages, and adds its bookkeeping. Measured on
// loopback (buffer bytes as getsockopt reports them, divided by the
// datagrams that fit): 516 B took 1283, 1432 B 2315, 8196 B 16644 and
// 65468 B 66576; the figures here are a little above each.
constexpr std::size_t BufferBytesOf(std::size_t bytes) {
  return bytes + 256 <= 32768 ? std::bit_ceil(bytes + 256) + 512 : bytes + 2048;
}

// Sets one buffer of a system socket (SO_SNDBUF or SO_RCVBUF) to at least
// `bytes` as getsockopt counts them (the kernel doubles what it is given
// and caps that at its limit) and returns what it holds (0 when unknown).
// Inline: the simulated device's program uses it without the engine.
inline int RaiseBuffer(int fd, int option, int bytes) {
  int now = 0;
  socklen_t len = sizeof now;
  if (::getsockopt(fd, SOL_SOCKET, option, &now, &len) != 0) return 0;
  if (bytes > now) {
    const int half = bytes / 2 + bytes % 2;
    ::setsockopt(fd, SOL_SOCKET, option, &half, sizeof half);
    len = sizeof now;
    if (::getsockopt(fd, SOL_SOCKET, option, &now, &len) != 0) return 0;
  }
  return now;
}

// Raises the socket's send buffer to `send_bytes` and its receive buffer
// to `receive_bytes` (as getsockopt counts them; a smaller wish leaves a
// buffer as it is), within the system's limits (net.core.wmem_max and
// rmem_max). Returns what the send buffer now holds.
int RaiseBuffers(SOCKET s, int send_bytes, int receive_bytes);

// Test seam: while not 0, no buffer grows beyond this many bytes (on the
// system's sockets or an installed network alike).
void SetBufferLimit(int bytes);

// Test seam: while a hook is installed, a send for which it returns true
// fails as a send the network refused.
using SendFaultHook = bool (*)(const std::uint8_t* data, int len);
void SetSendFaultHook(SendFaultHook hook);

// Test seam: while a hook is installed, each receive asks it first. A hook
// that returns 0 or more has put a datagram of that length in buffer and
// its sender in from, and the socket is not read; -1 reads the socket.
using ReceiveHook = int (*)(std::uint8_t* buffer, int len, sockaddr_in& from);
void SetReceiveHook(ReceiveHook hook);

// The seam under the operations above and the reply clock: while a network
// is installed, every call goes to it instead of the system's sockets and
// the steady clock, so the engine runs unchanged on a simulated network in
// virtual time. The send and receive hooks above apply on either.
class Network {
 public:
  virtual SOCKET Socket() = 0;
  virtual int Bind(SOCKET s, const sockaddr_in& local) = 0;
  virtual int SendTo(SOCKET s, const std::uint8_t* data, int len, const sockaddr_in& to) = 0;
  virtual int Select(SOCKET s, int timeout_ms, int wake_fd) = 0;
  virtual int RecvFrom(SOCKET s, std::uint8_t* buffer, int len, sockaddr_in& from) = 0;
  virtual int CloseSocket(SOCKET s) = 0;
  // Time since an arbitrary start, never going backwards.
  virtual std::chrono::nanoseconds Now() = 0;

 protected:
  ~Network() = default;
};

// nullptr puts the system's sockets and clock back. Install only while no
// upgrade runs.
void InstallNetwork(Network* network);
Network* InstalledNetwork();

}  // namespace zelquist::net
