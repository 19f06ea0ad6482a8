// SPDX-License-Identifier: MIT
// A simulated network and clock under the engine's socket operations: every
// datagram goes through a seeded scheduler that may drop, duplicate, delay,
// reorder, cut or corrupt it, and time is virtual. Events run only while
// the engine waits in select, on the engine's own thread, so one seed gives
// one schedule, every time.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/udp_socket.h"

namespace zelquist::sim {

using Bytes = std::vector<std::uint8_t>;
using Time = std::chrono::nanoseconds;  // virtual, since the schedule began
using std::chrono::milliseconds;

// A small, fully specified generator (splitmix64): the same seed gives the
// same schedule with any compiler and library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // 0 .. n-1 (0 when n is 0).
  std::uint64_t Below(std::uint64_t n) { return n ? Next() % n : 0; }
  // lo .. hi, both included.
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(hi - lo + 1)));
  }
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }

 private:
  std::uint64_t state_;
};

// An address and port, both in network order.
struct Endpoint {
  in_addr_t ip = 0;
  in_port_t port = 0;
  bool operator==(const Endpoint&) const = default;
  auto operator<=>(const Endpoint&) const = default;
};
Endpoint EndpointOf(const sockaddr_in& address);
sockaddr_in AddressOf(Endpoint endpoint);
Endpoint MakeEndpoint(const char* ip, std::uint16_t port);
std::string Describe(Endpoint endpoint);
// One line for a TFTP datagram: its kind, block or text, and length.
std::string Describe(const Bytes& datagram);

// What the network does to datagrams, as chances per datagram.
struct Faults {
  double drop = 0;
  double duplicate = 0;
  Time latency = milliseconds(1);  // each way, before jitter
  Time jitter = Time(0);           // uniform extra delay: reorders datagrams
  double late = 0;                 // a delay of up to 7 s instead
  double refuse = 0;               // the engine's send fails locally
  // Only on the way to the engine: a datagram cut short, one whose opcode
  // is damaged (never into an acknowledgement), one grown past 516 bytes.
  // (Other damage is the UDP checksum's to catch; TFTP itself has nothing
  // that could.)
  double truncate = 0;
  double corrupt = 0;
  double oversize = 0;
};

class SimNetwork final : public net::Network {
 public:
  using Action = std::function<void()>;
  using Receiver = std::function<void(Endpoint from, const Bytes& datagram)>;

  SimNetwork(std::uint64_t seed, Endpoint engine_host);

  Rng& rng() { return rng_; }
  Time now() const { return now_; }
  void At(Time when, Action action);
  void After(Time delay, Action action) { At(now_ + delay, std::move(action)); }

  // A simulated host's socket: datagrams to `at` go to the receiver.
  void Listen(Endpoint at, Receiver receiver);
  void Close(Endpoint at);
  // Sends through the faults (a device's reply, say).
  void Send(Endpoint from, Endpoint to, Bytes datagram);
  // Delivers after `delay`, past the faults (a stranger's datagram).
  void Inject(Endpoint from, Endpoint to, Bytes datagram, Time delay);

  // The next wait of the engine ends early: with EINTR, or readable with
  // nothing to read.
  void InterruptAt(Time when);
  void SpuriousWakeAt(Time when);

  Faults faults;
  // A test's own losses, before the drawn faults: true loses the datagram.
  std::function<bool(Endpoint from, Endpoint to, const Bytes& datagram)> lose_if;
  // Called with each datagram the engine sends, as it goes (a test's forger).
  std::function<void(const Endpoint& from, const Bytes& datagram)> on_engine_send;
  // The engine's socket last bound (where strangers aim).
  Endpoint engine_endpoint() const { return engine_endpoint_; }

  // What the engine did, for the invariants.
  // One count for the engine's sends and the notifications it posts, so
  // the two can be put in the order they happened at the same instant.
  std::uint64_t Stamp() { return stamps_++; }
  struct EngineSend {
    std::uint64_t order;
    Time at;
    Endpoint to;
    Bytes bytes;
  };
  std::vector<EngineSend> engine_sends;
  std::vector<EngineSend> refused_sends;  // what the local network refused to send
  struct Delivered {
    Time at;
    Endpoint from;
    Bytes bytes;
  };
  std::vector<Delivered> delivered_to_engine;
  struct EngineRead {
    std::uint64_t order;
    Time at;
    Endpoint from;
  };
  std::vector<EngineRead> engine_reads;  // each datagram the engine read
  int interruptions = 0;  // waits ended by EINTR
  int sockets_opened = 0;
  int sockets_closed = 0;
  std::uint64_t events_run = 0;

  // A line per datagram and event, when tracing.
  bool tracing = false;
  std::vector<std::string> trace;
  void Note(const std::string& line);

  // net::Network
  net::SOCKET Socket() override;
  int Bind(net::SOCKET s, const sockaddr_in& local) override;
  int SendTo(net::SOCKET s, const std::uint8_t* data, int len, const sockaddr_in& to) override;
  int Select(net::SOCKET s, int timeout_ms, int wake_fd) override;
  int RecvFrom(net::SOCKET s, std::uint8_t* buffer, int len, sockaddr_in& from) override;
  int CloseSocket(net::SOCKET s) override;
  std::chrono::nanoseconds Now() override { return now_; }

  // Runs every event left, in order, once the engine has returned: each
  // datagram delivered or lost, each device session run to its close.
  // False when the budget ran out first.
  bool RunUntilQuiet();

  // Stops a run that never ends: no event after this many.
  static constexpr std::uint64_t kEventBudget = 5'000'000;
  bool over_budget() const { return events_run >= kEventBudget; }

 private:
  struct EngineSocket {
    Endpoint bound;
    bool open = true;
    std::deque<std::pair<Endpoint, Bytes>> queue;
  };
  void Deliver(Endpoint from, Endpoint to, Bytes datagram);
  void Travel(Endpoint from, Endpoint to, Bytes datagram, bool to_engine);
  bool RunNextEventUntil(Time limit);
  EngineSocket* SocketOf(net::SOCKET s);

  Rng rng_;
  Time now_{0};
  std::uint64_t sequence_ = 0;
  std::map<std::pair<Time, std::uint64_t>, Action> events_;
  Endpoint engine_host_;
  Endpoint engine_endpoint_;
  std::vector<EngineSocket> sockets_;
  std::map<Endpoint, Receiver> hosts_;
  bool interrupt_ = false;
  bool spurious_ = false;
  std::uint64_t stamps_ = 0;
};

}  // namespace zelquist::sim
