// SPDX-License-Identifier: MIT
// A fleet of far devices in one process, for fleet benchmarks:
//   far_devices --hosts FILE --port PORT --store DIR [--delay-ms D]
//               [--loss P] [--seed N]
// Device n is the n-th IPv4 address in FILE (one a line, all local): it
// takes write requests on ADDRESS:PORT as bench/relay_device.h tells and
// stores each image under DIR/ADDRESS/. Its link (bench/relay_link.h)
// loses DATA and ACKs with probability P each, device n by seed N + n, and
// every answer leaves a round trip (twice --delay-ms) after what it
// answers; after a second with nothing from the client a device repeats
// its last answer. Devices elsewhere have CPUs of their own, so this one
// costs the host as little as it can: two sockets for the whole fleet (the
// requests' port and one transfer port, each datagram's device told by its
// address), read and written in batches.
// SIGTERM or SIGINT ends it; it then prints the links' summed counts on
// one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/datagram_batch.h"
#include "bench/event_loop.h"
#include "bench/relay_device.h"
#include "bench/relay_link.h"

namespace {

using namespace zelquist::bench;

struct Options {
  std::vector<in_addr> hosts;
  int port = -1;
  std::string store;
  LinkOptions link;
  std::chrono::microseconds delay{0};
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* value = argv[i + 1];
    if (a == "--hosts") {
      if (!ReadAddresses(value, o.hosts)) return false;
    } else if (a == "--port") {
      o.port = std::atoi(value);
    } else if (a == "--store") {
      o.store = value;
    } else if (!ParseLinkOption(a, value, o.link, o.delay)) {
      return false;
    }
  }
  return argc % 2 == 1 && !o.hosts.empty() && o.port > 0 && o.port <= 65535 && !o.store.empty();
}

// A socket on every local address at `port` that tells each datagram's
// destination address and sends from the address it is told.
int Shared(int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  if (s < 0 || ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
    Fail("far_devices: socket");
  // A fleet's burst of answers, and of blocks, at once.
  const int bytes = 8 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  return s;
}

class Fleet {
 public:
  Fleet(const Options& o, const sigset_t& stops)
      : o_(o), loop_(stops), requests_(Shared(o.port)), transfers_(Shared(0)) {
    loop_.Watch(requests_, kRequests);
    loop_.Watch(transfers_, kTransfers);
    sockaddr_in unused{};
    devices_.reserve(o.hosts.size());
    for (std::size_t n = 0; n < o.hosts.size(); ++n) {
      LinkOptions lo = o.link;
      lo.seed += n;
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &o.hosts[n], text, sizeof text);
      devices_.push_back({o.hosts[n].s_addr, RelayLink(lo, unused), RelayDevice(o.store + "/" + text)});
      index_[o.hosts[n].s_addr] = n;
    }
  }

  int Run() {
    std::vector<epoll_event> events(8);
    for (;;) {
      const int ready = loop_.Wait(events);
      ReleaseDue();
      RepeatDue();
      for (int e = 0; e < ready; ++e) {
        switch (events[e].data.u64) {
          case EventLoop::kStop: {
            RelayCounts total;
            for (const auto& d : devices_) total.Add(d.link.counts());
            total.Print();
            return 0;
          }
          case kRequests: Receive(requests_, true); break;
          case kTransfers: Receive(transfers_, false); break;
          default: break;  // the timer: released above
        }
      }
      Arm();
    }
  }

 private:
  enum : std::uint64_t { kRequests, kTransfers };
  static constexpr std::chrono::seconds kSilence{1};

  struct Device {
    in_addr_t address;
    RelayLink link;
    RelayDevice device;
    sockaddr_in client{};
    std::uint64_t heard = 0;  // datagrams the device took
  };
  struct Held {
    Clock::time_point due;
    std::size_t device;
    std::array<std::uint8_t, 516> bytes;  // an answer: an ACK or an ERROR
    std::size_t length;
  };
  // A device's silence: due unless the device hears more (`heard` moves).
  struct Quiet {
    Clock::time_point due;
    std::size_t device;
    std::uint64_t heard;
  };

  // Every datagram waiting on a shared socket, a batch a call; the epoll
  // is level-triggered, so a batch that is not full ends the turn.
  void Receive(int s, bool request_port) {
    for (;;) {
      const int got = in_.Receive(s);
      if (got <= 0) return;
      for (int i = 0; i < got; ++i) {
        const auto found = index_.find(in_.LocalAddress(i));
        if (found != index_.end()) Take(found->second, request_port, in_.Peer(i), in_.Data(i), in_.Length(i));
      }
      if (static_cast<std::size_t>(got) < Batch::kSize) return;
    }
  }

  // The device takes what its link lets through; its answer, unless the
  // link loses it, leaves a round trip later.
  void Take(std::size_t n, bool request_port, const sockaddr_in& from, const std::uint8_t* p, std::size_t length) {
    Device& d = devices_[n];
    if (!d.link.FromClient(from, p, length)) return;
    Held h{Clock::now() + 2 * o_.delay, n, {}, 0};
    h.length = d.device.Answer(request_port, p, length, h.bytes.data());
    ++d.heard;
    if (h.length == 0) return;
    d.client = from;
    Answer(h);
  }

  // An answer of device h.device to its client: it listens for a second,
  // and the answer leaves when due unless the link loses it.
  void Answer(const Held& h) {
    Device& d = devices_[h.device];
    silence_.push_back({Clock::now() + kSilence, h.device, d.heard});
    if (d.link.FromServer(d.client, h.bytes.data(), h.length)) held_.push_back(h);
  }

  // The answers due, a batch a call.
  void ReleaseDue() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      const Held& h = held_.front();
      const Device& d = devices_[h.device];
      if (!out_.Add(d.address, d.client, h.bytes.data(), h.length)) {
        out_.Send(transfers_);
        continue;
      }
      held_.pop_front();
    }
    out_.Send(transfers_);
  }

  // The devices whose client said nothing for a second repeat their last
  // answer (every silence is as long, so the queue stays in due order).
  void RepeatDue() {
    const auto now = Clock::now();
    while (!silence_.empty() && silence_.front().due <= now) {
      const Quiet q = silence_.front();
      silence_.pop_front();
      Device& d = devices_[q.device];
      Held h{now + 2 * o_.delay, q.device, {}, 0};
      h.length = d.heard == q.heard ? d.device.Repeat(h.bytes.data()) : 0;
      if (h.length != 0) Answer(h);
    }
  }

  // The timer fires when the first held answer or silence is due.
  void Arm() {
    if (held_.empty() && silence_.empty()) return;
    auto due = held_.empty() ? silence_.front().due : held_.front().due;
    if (!silence_.empty() && silence_.front().due < due) due = silence_.front().due;
    loop_.ArmAt(due);
  }

  Options o_;
  EventLoop loop_;
  int requests_, transfers_;
  std::vector<Device> devices_;
  std::unordered_map<in_addr_t, std::size_t> index_;
  std::deque<Held> held_;  // in due order: every answer is held as long
  std::deque<Quiet> silence_;
  Batch in_, out_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s --hosts FILE --port PORT --store DIR [--delay-ms D] [--loss P] [--seed N]\n",
                 argv[0]);
    return 2;
  }
  zelquist::bench::RaiseOpenFiles();
  const sigset_t stops = zelquist::bench::BlockStops();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Fleet fleet(options, stops);
  return fleet.Run();
}
