// SPDX-License-Identifier: MIT
// A lossy link between one TFTP client and a TFTP server, for benchmarks:
//   loss_relay --listen IP:PORT --server IP:PORT [--loss P] [--seed N]
//              [--delay-ms D] [--passive]
// The client sends to the listen address; the relay passes each write
// request to the server's address and everything else to the port the
// server last answered from, and each answer back to the client from the
// listen address. DATA on the way to the server and ACKs on the way back
// are lost with probability P each, by the seeded decision of
// bench/seeded_loss.h, so every client meets the same losses. The request
// and its answer are never lost. --delay-ms holds every datagram that long
// in each direction. --passive makes the server look like a device that
// never re-sends an acknowledgement by itself: an ACK that answers no DATA
// passed since the server's last ACK of that block is swallowed.
// SIGTERM or SIGINT ends it; it then prints its counts on one line.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench/seeded_loss.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelquist::bench::Lost;
using zelquist::bench::Way;

constexpr std::uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kOack = 6;

volatile sig_atomic_t stop_requested = 0;
void OnStop(int) { stop_requested = 1; }

struct Options {
  sockaddr_in listen{};
  sockaddr_in server{};
  double loss = 0;
  std::uint64_t seed = 1;
  std::chrono::microseconds delay{0};
  bool passive = false;
};

bool ParseAddress(const char* text, sockaddr_in& out) {
  const char* colon = std::strrchr(text, ':');
  if (!colon) return false;
  const std::string ip(text, colon);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(colon + 1)));
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

bool Parse(int argc, char** argv, Options& o) {
  bool have_listen = false, have_server = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--passive") {
      o.passive = true;
      continue;
    }
    if (!value) return false;
    ++i;
    if (a == "--listen")
      have_listen = ParseAddress(value, o.listen);
    else if (a == "--server")
      have_server = ParseAddress(value, o.server);
    else if (a == "--loss")
      o.loss = std::atof(value);
    else if (a == "--seed")
      o.seed = std::strtoull(value, nullptr, 10);
    else if (a == "--delay-ms")
      o.delay = std::chrono::microseconds(static_cast<long long>(std::atof(value) * 1000));
    else
      return false;
  }
  return have_listen && have_server;
}

int Bound(const sockaddr_in& at) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("loss_relay: bind");
    std::exit(1);
  }
  return s;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Counts {
  unsigned long long client_packets = 0;  // every datagram from the client
  unsigned long long data_resent = 0;     // DATA copies after a block's first
  unsigned long long data_lost = 0;
  unsigned long long acks_lost = 0;
  unsigned long long server_packets = 0;
  unsigned long long server_own_resends = 0;  // ACKs that answer no DATA
  unsigned long long swallowed = 0;           // of those, in passive mode
};

struct Held {
  Clock::time_point due;
  int from_socket;
  sockaddr_in to;
  std::vector<std::uint8_t> bytes;
};

class Relay {
 public:
  explicit Relay(const Options& o)
      : o_(o), client_side_(Bound(o.listen)), server_side_(Bound(Loopback())), copies_(2 * 65536), answered_(65536) {}

  int Run(const sigset_t& unblocked) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      pollfd fds[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
      timespec wait{};
      timespec* timeout = nullptr;
      if (!held_.empty()) {
        const auto left = std::max(Clock::duration::zero(), held_.front().due - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        timeout = &wait;
      }
      const int ready = ::ppoll(fds, 2, timeout, &unblocked);
      if (stop_requested) break;
      ReleaseDue();
      if (ready <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fds[side].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + n);
        if (side == 0)
          FromClient(from, std::move(packet));
        else
          FromServer(from, std::move(packet));
      }
    }
    std::printf("client_packets=%llu data_resent=%llu data_lost=%llu acks_lost=%llu server_packets=%llu "
                "server_own_resends=%llu swallowed=%llu\n",
                counts_.client_packets, counts_.data_resent, counts_.data_lost, counts_.acks_lost,
                counts_.server_packets, counts_.server_own_resends, counts_.swallowed);
    return 0;
  }

 private:
  static sockaddr_in Loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static std::uint16_t Opcode(const std::vector<std::uint8_t>& p) {
    return p.size() < 2 ? 0 : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }
  static std::uint16_t Block(const std::vector<std::uint8_t>& p) {
    return p.size() < 4 ? 0 : static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  }
  std::uint32_t NextCopy(Way way, std::uint16_t block) {
    return copies_[(way == Way::ToServer ? 0 : 65536) + block]++;
  }

  void FromClient(const sockaddr_in& from, std::vector<std::uint8_t> p) {
    ++counts_.client_packets;
    const std::uint16_t op = Opcode(p);
    if (op == kWrq || op == kRrq) {  // a new transfer
      std::fill(copies_.begin(), copies_.end(), 0);
      std::fill(answered_.begin(), answered_.end(), true);
      answered_[0] = false;
      client_ = from;
      server_transfer_ = o_.server;
      Pass(server_side_, o_.server, std::move(p));
      return;
    }
    if (!SameAddress(from, client_)) return;  // only the client of this transfer
    if (op == kData) {
      const std::uint16_t block = Block(p);
      const std::uint32_t copy = NextCopy(Way::ToServer, block);
      if (copy > 0) ++counts_.data_resent;
      if (Lost(o_.seed, o_.loss, Way::ToServer, block, copy)) {
        ++counts_.data_lost;
        return;
      }
      answered_[block] = false;
    }
    Pass(server_side_, server_transfer_, std::move(p));
  }

  void FromServer(const sockaddr_in& from, std::vector<std::uint8_t> p) {
    ++counts_.server_packets;
    server_transfer_ = from;  // the server's transfer port
    const std::uint16_t op = Opcode(p);
    if (op == kAck || op == kOack) {
      const std::uint16_t block = op == kOack ? 0 : Block(p);
      if (answered_[block]) {  // the server's own re-send, not an answer
        ++counts_.server_own_resends;
        if (o_.passive) {
          ++counts_.swallowed;
          return;
        }
      }
      answered_[block] = true;
      if (block != 0 && Lost(o_.seed, o_.loss, Way::ToClient, block, NextCopy(Way::ToClient, block))) {
        ++counts_.acks_lost;
        return;
      }
    }
    Pass(client_side_, client_, std::move(p));
  }

  void Pass(int socket, const sockaddr_in& to, std::vector<std::uint8_t> p) {
    if (o_.delay.count() == 0) {
      Send(socket, to, p);
      return;
    }
    held_.push_back({Clock::now() + o_.delay, socket, to, std::move(p)});
  }

  void ReleaseDue() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      Send(held_.front().from_socket, held_.front().to, held_.front().bytes);
      held_.pop_front();
    }
  }

  static void Send(int socket, const sockaddr_in& to, const std::vector<std::uint8_t>& p) {
    ::sendto(socket, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  Options o_;
  int client_side_;
  int server_side_;
  sockaddr_in client_{};
  sockaddr_in server_transfer_{};
  std::vector<std::uint32_t> copies_;  // per way and block number: copies seen
  std::vector<bool> answered_;         // per block: the server's ACK followed its last DATA
  std::deque<Held> held_;
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --listen IP:PORT --server IP:PORT [--loss P] [--seed N] [--delay-ms D] [--passive]\n",
                 argv[0]);
    return 2;
  }
  // The stop signals reach the relay only inside its wait, so none is lost
  // between a check and the wait.
  sigset_t stops, unblocked;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, &unblocked);
  struct sigaction on_stop {};
  on_stop.sa_handler = OnStop;
  ::sigaction(SIGTERM, &on_stop, nullptr);
  ::sigaction(SIGINT, &on_stop, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Relay relay(options);
  return relay.Run(unblocked);
}
