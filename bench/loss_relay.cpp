// SPDX-License-Identifier: MIT
// Lossy, optionally slow links between TFTP clients and a TFTP server, for
// benchmarks:
//   loss_relay --listen IP:PORT --server IP:PORT [--loss P] [--seed N]
//              [--delay-ms D] [--passive]
//   loss_relay --hosts FILE --port PORT --server IP:PORT [...the same]
// The client sends to the listen address; the relay passes each write
// request to the server's address and everything else to the port the
// server last answered from, and each answer back to the client from the
// listen address. DATA on the way to the server and ACKs on the way back
// are lost with probability P each, by the seeded decision of
// bench/seeded_loss.h, so every client meets the same losses. The request
// and its answer are never lost. --delay-ms holds every datagram that long
// in each direction. --passive makes the server look like a device that
// never re-sends an acknowledgement by itself: an ACK beyond one for each
// copy of its block passed to the server is swallowed.
// With --hosts, one link per IPv4 address in FILE (one a line): a fleet of
// far devices in one process and one event loop. Each link listens on
// ADDRESS:PORT and talks to the server from ADDRESS (so a server that files
// by client address, as tftpd-hpa's \i does, tells the devices apart); the
// n-th link (from 0) loses by seed N + n, so devices differ and clients
// still meet the same losses.
// SIGTERM or SIGINT ends it; it then prints its counts (summed over the
// links) on one line.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench/datagram_batch.h"
#include "bench/event_loop.h"
#include "bench/relay_link.h"

namespace {

using namespace zelquist::bench;

struct Options {
  std::vector<sockaddr_in> listen;  // one per link
  bool own_source = false;          // a link talks to the server from its listen address
  sockaddr_in server{};
  LinkOptions link;
  std::chrono::microseconds delay{0};
};

bool ParseIp(const std::string& ip, sockaddr_in& out) {
  out.sin_family = AF_INET;
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

bool ParseAddress(const char* text, sockaddr_in& out) {
  const char* colon = std::strrchr(text, ':');
  if (!colon) return false;
  out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(colon + 1)));
  return ParseIp(std::string(text, colon), out);
}

bool ReadHosts(const char* path, std::vector<sockaddr_in>& out) {
  std::vector<in_addr> addresses;
  if (!ReadAddresses(path, addresses)) return false;
  for (const in_addr& a : addresses) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr = a;
    out.push_back(at);
  }
  return true;
}

bool Parse(int argc, char** argv, Options& o) {
  bool have_listen = false, have_server = false;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--passive") {
      o.link.passive = true;
      continue;
    }
    if (!value) return false;
    ++i;
    if (a == "--listen") {
      o.listen.resize(1);
      have_listen = ParseAddress(value, o.listen[0]);
    } else if (a == "--hosts") {
      have_listen = ReadHosts(value, o.listen);
      o.own_source = true;
    } else if (a == "--port") {
      port = std::atoi(value);
    } else if (a == "--server") {
      have_server = ParseAddress(value, o.server);
    } else if (!ParseLinkOption(a, value, o.link, o.delay)) {
      return false;
    }
  }
  if (o.own_source) {
    if (port < 0 || port > 65535) return false;
    for (auto& a : o.listen) a.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  return have_listen && have_server;
}

int Bound(const sockaddr_in& at) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("loss_relay: bind");
    std::exit(1);
  }
  return s;
}

struct Held {
  Clock::time_point due;
  int from_socket;
  sockaddr_in to;
  std::vector<std::uint8_t> bytes;
};

class Relay {
 public:
  Relay(const Options& o, const sigset_t& stops) : o_(o), loop_(stops) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    links_.reserve(o.listen.size());
    for (std::size_t n = 0; n < o.listen.size(); ++n) {
      LinkOptions lo = o.link;
      lo.seed += n;
      sockaddr_in source = o.own_source ? o.listen[n] : loopback;
      source.sin_port = 0;
      links_.push_back({Bound(o.listen[n]), Bound(source), RelayLink(lo, o.server)});
      loop_.Watch(links_.back().client_side, 2 * n);
      loop_.Watch(links_.back().server_side, 2 * n + 1);
    }
  }

  int Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int ready = loop_.Wait(events);
      ReleaseDue();
      for (int e = 0; e < ready; ++e) {
        const std::uint64_t id = events[e].data.u64;
        if (id == EventLoop::kStop) {
          RelayCounts total;
          for (const auto& l : links_) total.Add(l.link.counts());
          total.Print();
          return 0;
        }
        if (id == EventLoop::kTimer) continue;  // released above
        Receive(links_[id / 2], id % 2 == 0);
      }
    }
  }

 private:
  struct Link {
    int client_side;
    int server_side;
    RelayLink link;
  };

  // Every datagram waiting on one side of a link, a batch a call: the epoll
  // is level-triggered, so a batch that is not full ends the turn without a
  // call that finds the socket empty.
  void Receive(Link& l, bool client_side) {
    const int fd = client_side ? l.client_side : l.server_side;
    for (;;) {
      const int got = in_.Receive(fd);
      if (got <= 0) return;
      for (int i = 0; i < got; ++i) {
        const sockaddr_in& from = in_.Peer(i);
        const std::uint8_t* p = in_.Data(i);
        const std::size_t size = in_.Length(i);
        if (client_side) {
          if (const sockaddr_in* to = l.link.FromClient(from, p, size)) Pass(l.server_side, *to, p, size);
        } else if (const sockaddr_in* to = l.link.FromServer(from, p, size)) {
          Pass(l.client_side, *to, p, size);
        }
      }
      if (static_cast<std::size_t>(got) < Batch::kSize) return;
    }
  }

  void Pass(int socket, const sockaddr_in& to, const std::uint8_t* p, std::size_t n) {
    if (o_.delay.count() == 0) {
      ::sendto(socket, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      return;
    }
    // One delay for every link: the queue stays in the order of release.
    std::vector<std::uint8_t> bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.assign(p, p + n);
    held_.push_back({Clock::now() + o_.delay, socket, to, std::move(bytes)});
    if (held_.size() == 1) Arm();
  }

  void ReleaseDue() {
    if (held_.empty()) return;
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      Held& h = held_.front();
      ::sendto(h.from_socket, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to),
               sizeof h.to);
      spare_.push_back(std::move(h.bytes));
      held_.pop_front();
    }
    if (!held_.empty()) Arm();
  }

  void Arm() { loop_.ArmAt(held_.front().due); }

  Options o_;
  EventLoop loop_;
  std::vector<Link> links_;
  std::deque<Held> held_;
  std::vector<std::vector<std::uint8_t>> spare_;  // the bytes of released datagrams, for the next held ones
  Batch in_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s (--listen IP:PORT | --hosts FILE --port PORT) --server IP:PORT [--loss P] [--seed N] "
                 "[--delay-ms D] [--passive]\n",
                 argv[0]);
    return 2;
  }
  zelquist::bench::RaiseOpenFiles();
  const sigset_t stops = zelquist::bench::BlockStops();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Relay relay(options, stops);
  return relay.Run();
}
