// SPDX-License-Identifier: MIT
#include "device/tftp_device.h"

#include "journal/display_text.h"
#include "device/reply_packets.h"
#include "engine/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace zelquist::device {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a transfer up after this long without a word from the client: far
// longer than the client's own 5-second wait, so its repeats always land.
constexpr std::chrono::seconds kGiveUpAfter{30};

void SendTo(int s, const Bytes& packet, const sockaddr_in& to) {
  ::sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int TransferSocket(const sockaddr_in& listen) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = listen;
  local.sin_port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

// The NUL-terminated fields of a request after its opcode.
std::vector<std::string> RequestFields(const std::uint8_t* packet, std::size_t length) {
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 2; i < length; ++i) {
    if (packet[i] == 0) {
      fields.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(packet[i]));
    }
  }
  return fields;  // an unterminated last field is not a field
}

// The requested name comes from the network: shown escaped.
std::string Shown(const std::string& text) { return journal::EscapeForTerminal(text); }

// A decimal option value; nothing for anything else.
std::optional<long> OptionValue(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stol(text);
}

// Raises the transfer socket's receive buffer to hold `window` blocks of
// `block_size` (a window arrives as one burst: what the buffer cannot hold
// is lost), within the system's limit (net.core.rmem_max); returns the
// window it holds, at least 1.
unsigned ReceiveWindow(int transfer, std::size_t block_size, unsigned window) {
  const std::size_t per_block = net::BufferBytesOf(4 + block_size);
  const auto wanted = static_cast<int>(std::min<std::size_t>(per_block * window, 1u << 30));
  const int held = net::RaiseBuffer(transfer, SO_RCVBUF, wanted);
  return static_cast<unsigned>(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(held, 0)) / per_block, 1, window));
}

constexpr long kMaxBlockSize = 65464;
constexpr long kMaxWindowSize = 65535;

std::string LastComponent(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  return base.empty() || base == "." || base == ".." ? "upload.img" : base;
}

// At most this many service connections are kept open; more are closed at
// once (a client cannot use up the device's descriptors).
constexpr std::size_t kMaxConnections = 256;

// A connection the restarting device forgets: the client's next segment
// would be answered with a reset, so it is reset now.
void Reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

// The device's ports: its TFTP port and, with --tcp-port, its service and
// the connections it holds open.
struct Ports {
  int tftp = -1;
  int tcp = -1;
  std::vector<int> connections;
  // The listener first: nothing connects to the old service once a
  // connection of it has been reset.
  void Close() {
    if (tftp >= 0) ::close(tftp);
    if (tcp >= 0) ::close(tcp);
    tftp = tcp = -1;
    for (const int c : connections) Reset(c);
    connections.clear();
  }
};

bool OpenPorts(const DeviceOptions& options, Ports& ports) {
  int on = 1;
  ports.tftp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ports.tftp < 0) return false;
  ::setsockopt(ports.tftp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(ports.tftp, reinterpret_cast<const sockaddr*>(&options.listen), sizeof options.listen) != 0) return false;
  if (options.tcp_port == 0) return true;
  ports.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ports.tcp < 0) return false;
  ::setsockopt(ports.tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in service = options.listen;
  service.sin_port = htons(static_cast<std::uint16_t>(options.tcp_port));
  return ::bind(ports.tcp, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0 &&
         ::listen(ports.tcp, SOMAXCONN) == 0;
}

// The service's side of the poll: a new connection is kept open (or, with
// --tcp-hangup, closed at once: accepted is what shows the service is up);
// one the client closed or broke is let go, anything it sends is ignored.
void ServeConnections(const DeviceOptions& options, Ports& ports, const std::vector<pollfd>& fds) {
  std::vector<int> open;
  for (std::size_t i = 2; i < fds.size(); ++i) {
    char unused[512];
    const ssize_t n = fds[i].revents ? ::recv(fds[i].fd, unused, sizeof unused, 0) : -1;
    if (fds[i].revents && (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)))
      ::close(fds[i].fd);
    else
      open.push_back(fds[i].fd);
  }
  ports.connections = std::move(open);
  if (ports.tcp < 0 || !fds[1].revents) return;
  const int connection = ::accept4(ports.tcp, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (connection >= 0 && (options.tcp_hangup || ports.connections.size() >= kMaxConnections))
    ::close(connection);
  else if (connection >= 0)
    ports.connections.push_back(connection);
}

int TftpDevice::Serve(const volatile std::sig_atomic_t& stop) {
  Ports ports;
  if (!OpenPorts(options_, ports)) {
    std::perror("zelquist-device: cannot listen");
    ports.Close();
    return 1;
  }
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &options_.listen.sin_addr, ip, sizeof ip);
  std::printf("listening on %s:%u\n", ip, ntohs(options_.listen.sin_port));
  std::fflush(stdout);
  std::uint8_t packet[70000];
  while (!stop) {
    std::vector<pollfd> fds = {{ports.tftp, POLLIN, 0}, {ports.tcp, POLLIN, 0}};  // -1: not polled
    for (const int c : ports.connections) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    ServeConnections(options_, ports, fds);
    if (!fds[0].revents) continue;
    sockaddr_in client{};
    socklen_t len = sizeof client;
    const ssize_t n = ::recvfrom(ports.tftp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&client), &len);
    if (n < 0 || options_.silent) continue;
    if (!HandleRequest(packet, static_cast<std::size_t>(n), client, stop)) continue;
    if (options_.once) break;
    if (options_.reboot_ms > 0) {
      // Restarting into the new image: every port closed meanwhile, and
      // what the old one had open forgotten.
      ports.Close();
      Log("restarting for " + std::to_string(options_.reboot_ms / 1000) + "." +
          std::to_string(1000 + options_.reboot_ms % 1000).substr(1) + " s");
      const auto back = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.reboot_ms);
      while (!stop && std::chrono::steady_clock::now() < back)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), back - std::chrono::steady_clock::now()));
      if (!OpenPorts(options_, ports)) {
        std::perror("zelquist-device: cannot listen again");
        ports.Close();
        return 1;
      }
      Log("up again");
    }
  }
  ports.Close();
  return 0;
}

bool TftpDevice::HandleRequest(const std::uint8_t* packet, std::size_t length,
                               const sockaddr_in& client, const volatile std::sig_atomic_t& stop) {
  const int transfer = TransferSocket(options_.listen);
  if (transfer < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{transfer};

  const std::vector<std::string> fields = RequestFields(packet, length);
  // With options taken, the fields after the mode are the password (when
  // their count is odd) and then name/value pairs.
  const bool has_password = options_.options ? fields.size() % 2 == 1 : fields.size() > 2;
  const std::string password = has_password ? fields[2] : "";
  if (length < 2 || packet[0] != 0 || packet[1] != 2 || fields.size() < 2) {
    SendTo(transfer, ErrorPacket(4, "Illegal TFTP operation"), client);
    return false;
  }
  Log("write request for " + Shown(fields[0]));
  if (options_.refuse) {
    SendTo(transfer, ErrorPacket(0, *options_.refuse), client);
    return false;
  }
  if (::strcasecmp(fields[1].c_str(), "octet") != 0) {
    SendTo(transfer, ErrorPacket(0, "Only octet mode"), client);
    return false;
  }
  if (options_.password && password != *options_.password) {
    SendTo(transfer, ErrorPacket(0, "Wrong password"), client);
    Log("refused: wrong password");
    return false;
  }
  Agreed agreed;
  agreed.retransmit_ms = options_.retransmit_ms;
  Bytes first_reply = AckPacket(0);
  std::optional<long> size_told;
  if (options_.options) {
    const std::size_t first_option = has_password ? 3 : 2;
    std::vector<std::string> taken;
    for (std::size_t i = first_option; i + 1 < fields.size(); i += 2) {
      const std::optional<long> value = OptionValue(fields[i + 1]);
      if (::strcasecmp(fields[i].c_str(), "blksize") == 0 && value && *value >= 8) {
        agreed.block_size = static_cast<std::size_t>(std::min(*value, kMaxBlockSize));
        taken.insert(taken.end(), {"blksize", std::to_string(agreed.block_size)});
      } else if (::strcasecmp(fields[i].c_str(), "windowsize") == 0 && value && *value >= 1) {
        agreed.window = static_cast<unsigned>(std::min(*value, kMaxWindowSize));
        taken.insert(taken.end(), {"windowsize", std::to_string(agreed.window)});
      } else if (::strcasecmp(fields[i].c_str(), "tsize") == 0 && value) {
        size_told = *value;
        taken.insert(taken.end(), {"tsize", std::to_string(*value)});
      } else if (::strcasecmp(fields[i].c_str(), "timeout") == 0 && value && *value >= 1 && *value <= 255) {
        agreed.retransmit_ms = static_cast<int>(*value) * 1000;
        taken.insert(taken.end(), {"timeout", std::to_string(*value)});
      }
    }
    // The window agreed is one the receive buffer holds whole (RFC 7440
    // lets a receiver answer a smaller one), whichever option came first.
    if (agreed.window > 1) {
      const unsigned held = ReceiveWindow(transfer, agreed.block_size, agreed.window);
      if (held < agreed.window) {
        Log("windowsize " + std::to_string(agreed.window) + " cut to " + std::to_string(held) +
            ": the receive buffer holds no more (net.core.rmem_max)");
        agreed.window = held;
        for (std::size_t i = 0; i + 1 < taken.size(); i += 2)
          if (taken[i] == "windowsize") taken[i + 1] = std::to_string(held);
      }
    }
    if (!taken.empty()) {
      first_reply = OptionAckPacket(taken);
      std::string said;
      for (std::size_t i = 0; i + 1 < taken.size(); i += 2) said += (i ? ", " : "") + taken[i] + " " + taken[i + 1];
      Log("options taken: " + said);
    }
  }
  if (size_told && options_.capacity && *size_told > *options_.capacity) {
    SendTo(transfer, ErrorPacket(3, "Disk full"), client);
    Log("refused: " + std::to_string(*size_told) + " bytes do not fit in " + std::to_string(*options_.capacity));
    return false;
  }
  if (options_.store_in_place) Empty(fields[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.erase_delay_ms));
  SendTo(transfer, first_reply, client);
  std::string image;
  if (!ReceiveImage(transfer, client, agreed, std::move(first_reply), image, stop)) {
    Log("transfer abandoned");
    return false;
  }
  Store(fields[0], image);
  return true;
}

bool TftpDevice::ReceiveImage(int transfer, const sockaddr_in& client, const Agreed& agreed,
                              std::vector<std::uint8_t> first_reply, std::string& image,
                              const volatile std::sig_atomic_t& stop) {
  std::uint16_t expected = 1;
  unsigned received_blocks = 0;
  // Blocks taken since the last acknowledgement: a whole window, the last
  // block, or a gap in the blocks is acknowledged (RFC 7440).
  unsigned unacknowledged = 0;
  bool answered_since_progress = false;
  Bytes last_ack = std::move(first_reply);
  std::vector<std::uint8_t> packet(4 + std::max<std::size_t>(agreed.block_size, 65464));
  auto last_heard = std::chrono::steady_clock::now();
  while (!stop) {
    pollfd fd{transfer, POLLIN, 0};
    if (::poll(&fd, 1, agreed.retransmit_ms) <= 0) {
      if (std::chrono::steady_clock::now() - last_heard > kGiveUpAfter) return false;
      SendTo(transfer, last_ack, client);  // as RFC 1350 servers do
      continue;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(transfer, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    if (!SameAddress(from, client)) {
      SendTo(transfer, ErrorPacket(5, "Unknown transfer ID"), from);
      continue;
    }
    if (n < 4 || packet[1] == 5) return false;  // the client gave up
    if (packet[1] != 3 || static_cast<std::size_t>(n) > 4 + agreed.block_size) continue;
    const auto block = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
    last_heard = std::chrono::steady_clock::now();
    if (block == expected) {
      const unsigned absolute = received_blocks + 1;
      if (absolute == options_.refuse_block) {
        SendTo(transfer, ErrorPacket(0, options_.refuse_block_text), client);
        Log("refused block " + std::to_string(absolute));
        continue;  // and again for every copy of it
      }
      if (options_.drop.count(absolute) && !dropped_.count(absolute)) {
        dropped_.insert(absolute);
        continue;  // lost on the way
      }
      if (options_.capacity && static_cast<long>(image.size()) + (n - 4) > *options_.capacity) {
        SendTo(transfer, ErrorPacket(3, "Disk full"), client);
        Log("refused block " + std::to_string(absolute) + ": the flash is full");
        return false;
      }
      image.append(reinterpret_cast<const char*>(packet.data() + 4), static_cast<std::size_t>(n) - 4);
      ++received_blocks;
      ++expected;
      answered_since_progress = false;
      const bool last = static_cast<std::size_t>(n) - 4 < agreed.block_size;
      if (++unacknowledged >= agreed.window || last) {
        last_ack = AckPacket(block);
        SendTo(transfer, last_ack, client);
        unacknowledged = 0;
      }
      if (last) return true;
    } else if (block == static_cast<std::uint16_t>(expected - 1) || !answered_since_progress) {
      // The last block again (our acknowledgement was lost), or a block out
      // of order (one lost before it): say where we are, for a stray block
      // once.
      last_ack = AckPacket(static_cast<std::uint16_t>(expected - 1));
      SendTo(transfer, last_ack, client);
      unacknowledged = 0;
      answered_since_progress = true;
    }
  }
  return false;
}

void TftpDevice::Empty(const std::string& requested_name) {
  const std::string path = options_.store + "/" + LastComponent(requested_name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  Log("emptied " + Shown(path));
}

void TftpDevice::Store(const std::string& requested_name, const std::string& image) {
  const std::string path = options_.store + "/" + LastComponent(requested_name);
  // In place, the file is the image as written so far; otherwise a whole
  // image replaces the stored one at once.
  const std::string temp = options_.store_in_place ? path : path + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (temp != path) {
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  const std::string line = Shown(path) + " (" + std::to_string(image.size()) + " bytes)";
  if (ok)
    Log("stored " + line);
  else
    std::fprintf(stderr, "zelquist-device: cannot store %s\n", line.c_str());
}

void TftpDevice::Log(const std::string& line) const {
  if (options_.quiet) return;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace zelquist::device
