// SPDX-License-Identifier: MIT
#include "engine/udp_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zelquist::net {

namespace {
// Process-wide seams, atomic so a test thread may set them while the worker reads them.
std::atomic<SendFaultHook> send_fault_hook{nullptr};
std::atomic<ReceiveHook> receive_hook{nullptr};
std::atomic<Network*> installed_network{nullptr};
std::atomic<int> buffer_limit{0};
}  // namespace

int WSAStartup(std::uint16_t) { return 0; }
int WSACleanup() { return 0; }

SOCKET socket(int af, int type, int protocol) {
  // An installed network takes the whole call; af, type and protocol go unused there.
  if (Network* n = installed_network.load()) return n->Socket();
  // SOCK_CLOEXEC keeps the socket out of any program this process executes.
  int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? INVALID_SOCKET : s;
}

int bind(SOCKET s, const sockaddr_in& local) {
  if (Network* n = installed_network.load()) return n->Bind(s, local);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

int sendto(SOCKET s, const void* data, int len, const sockaddr_in& to) {
  // The fault hook comes before the installed network, so it applies to both; a refused send reads
  // as -1 with ENETUNREACH.
  if (SendFaultHook hook = send_fault_hook.load();
      hook && hook(static_cast<const std::uint8_t*>(data), len)) {
    errno = ENETUNREACH;
    return -1;
  }
  if (Network* n = installed_network.load()) return n->SendTo(s, static_cast<const std::uint8_t*>(data), len, to);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL keeps a send from raising SIGPIPE; a send cut off by a signal is tried again.
    sent = ::sendto(s, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  return static_cast<int>(sent);
}

int select(SOCKET s, int timeout_ms, int wake_fd) {
  if (Network* n = installed_network.load()) return n->Select(s, timeout_ms, wake_fd);
  pollfd fds[2] = {{s, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // With wake_fd -1 only the socket is polled.
  int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (r < 0) return WAIT_FAILED;
  if (r == 0) return WAIT_TIMEOUT;
  // The wake-up is checked first, so it wins when both descriptors are ready.
  if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return WAIT_WOKEN;
  return WAIT_READABLE;
}

int recvfrom(SOCKET s, std::uint8_t* buffer, int len, sockaddr_in& from) {
  // A hook returning -1 falls through to the network or the socket.
  if (ReceiveHook hook = receive_hook.load()) {
    if (const int injected = hook(buffer, len, from); injected >= 0) return injected;
  }
  if (Network* n = installed_network.load()) return n->RecvFrom(s, buffer, len, from);
  socklen_t from_len = sizeof from;
  ssize_t n;
  do {
    // MSG_TRUNC makes the kernel report the datagram's real length.
    n = ::recvfrom(s, buffer, static_cast<size_t>(len), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &from_len);
  } while (n < 0 && errno == EINTR);
  // Example: a 600-byte datagram into 516 bytes reports 600; it is already consumed and becomes -1
  // with EMSGSIZE.
  if (n > len) {
    errno = EMSGSIZE;
    return -1;
  }
  return static_cast<int>(n);
}

int closesocket(SOCKET s) {
  if (Network* n = installed_network.load()) return n->CloseSocket(s);
  return ::close(s);
}

int RaiseBuffers(SOCKET s, int send_bytes, int receive_bytes) {
  // A simulated network sets no buffers.
  int held = send_bytes;  // a simulated socket holds what it is given
  if (!installed_network.load()) {
    // The receive buffer's result is dropped; only the send buffer's size is returned.
    RaiseBuffer(s, SO_RCVBUF, receive_bytes);
    held = RaiseBuffer(s, SO_SNDBUF, send_bytes);
  }
  const int limit = buffer_limit.load();
  // The limit caps the reported size, not the buffer: held 212992 with limit 65536 returns 65536.
  return limit > 0 ? std::min(held, limit) : held;
}

void SetBufferLimit(int bytes) { buffer_limit.store(bytes); }

void SetSendFaultHook(SendFaultHook hook) { send_fault_hook.store(hook); }
void SetReceiveHook(ReceiveHook hook) { receive_hook.store(hook); }

void InstallNetwork(Network* network) { installed_network.store(network); }
Network* InstalledNetwork() { return installed_network.load(); }

}  // namespace zelquist::net
