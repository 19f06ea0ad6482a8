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
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "bench/relay_link.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelquist::bench::LinkOptions;
using zelquist::bench::RelayCounts;
using zelquist::bench::RelayLink;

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
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    sockaddr_in a{};
    if (!ParseIp(line, a)) return false;
    out.push_back(a);
  }
  return in.eof() && !out.empty();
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
    } else if (a == "--loss") {
      o.link.loss = std::atof(value);
    } else if (a == "--seed") {
      o.link.seed = std::strtoull(value, nullptr, 10);
    } else if (a == "--delay-ms") {
      o.delay = std::chrono::microseconds(static_cast<long long>(std::atof(value) * 1000));
    } else {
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

// Two descriptors a link, and a few more: the soft limit goes to the hard
// one as servers do.
void RaiseOpenFiles() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

struct Held {
  Clock::time_point due;
  int from_socket;
  sockaddr_in to;
  std::vector<std::uint8_t> bytes;
};

class Relay {
 public:
  Relay(const Options& o, const sigset_t& stops) : o_(o) {
    epoll_ = Checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    timer_ = Checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
    stop_ = Checked(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK), "signalfd");
    Watch(timer_, kTimer);
    Watch(stop_, kStop);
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
      Watch(links_.back().client_side, 2 * n);
      Watch(links_.back().server_side, 2 * n + 1);
    }
  }

  int Run() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<epoll_event> events(256);
    for (;;) {
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      // Read (one read takes every firing) before the release re-arms the
      // timer, so no firing is lost.
      std::uint64_t expirations;
      if (::read(timer_, &expirations, sizeof expirations) < 0) expirations = 0;
      ReleaseDue();
      for (int e = 0; e < ready; ++e) {
        const std::uint64_t id = events[e].data.u64;
        if (id == kStop) {
          RelayCounts total;
          for (const auto& l : links_) total.Add(l.link.counts());
          total.Print();
          return 0;
        }
        if (id == kTimer) continue;  // released above
        Receive(links_[id / 2], id % 2 == 0, buffer);
      }
    }
  }

 private:
  static constexpr std::uint64_t kTimer = ~std::uint64_t{0}, kStop = kTimer - 1;

  struct Link {
    int client_side;
    int server_side;
    RelayLink link;
  };

  static int Checked(int fd, const char* what) {
    if (fd < 0) {
      std::perror(what);
      std::exit(1);
    }
    return fd;
  }

  void Watch(int fd, std::uint64_t id) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
      std::perror("epoll_ctl");
      std::exit(1);
    }
  }

  // Every datagram waiting on one side of a link.
  void Receive(Link& l, bool client_side, std::vector<std::uint8_t>& buffer) {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int fd = client_side ? l.client_side : l.server_side;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      const auto size = static_cast<std::size_t>(n);
      if (client_side) {
        if (const sockaddr_in* to = l.link.FromClient(from, buffer.data(), size))
          Pass(l.server_side, *to, buffer.data(), size);
      } else if (const sockaddr_in* to = l.link.FromServer(from, buffer.data(), size)) {
        Pass(l.client_side, *to, buffer.data(), size);
      }
    }
  }

  void Pass(int socket, const sockaddr_in& to, const std::uint8_t* p, std::size_t n) {
    if (o_.delay.count() == 0) {
      ::sendto(socket, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      return;
    }
    // One delay for every link: the queue stays in the order of release.
    held_.push_back({Clock::now() + o_.delay, socket, to, std::vector<std::uint8_t>(p, p + n)});
    if (held_.size() == 1) Arm();
  }

  void ReleaseDue() {
    if (held_.empty()) return;
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      const Held& h = held_.front();
      ::sendto(h.from_socket, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to),
               sizeof h.to);
      held_.pop_front();
    }
    if (!held_.empty()) Arm();
  }

  // The timer fires when the first held datagram is due (steady_clock is
  // CLOCK_MONOTONIC here).
  void Arm() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held_.front().due.time_since_epoch()).count();
    itimerspec at{};
    at.it_value = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr);
  }

  Options o_;
  int epoll_;
  int timer_;
  int stop_;
  std::vector<Link> links_;
  std::deque<Held> held_;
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
  RaiseOpenFiles();
  // The stop signals arrive only as readings of the loop's signal
  // descriptor, so none is lost between a check and the wait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Relay relay(options, stops);
  return relay.Run();
}
