// SPDX-License-Identifier: MIT
#include "tests/sim/sim_network.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelquist::sim {

namespace {
// Engine socket handles start here; a handle's index in sockets_ is its distance from this value.
constexpr net::SOCKET kFirstSocket = 1000;
// A four-byte header plus 512 bytes; the oversize fault grows a datagram past this.
constexpr std::size_t kLongest = 516;
}  // namespace

// Advances the state by a fixed odd step, then mixes it with shifts and multiplies, so one seed
// always yields the same sequence and a schedule can be replayed.
std::uint64_t Rng::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Address and port stay in network byte order on both sides.
Endpoint EndpointOf(const sockaddr_in& address) { return {address.sin_addr.s_addr, address.sin_port}; }

sockaddr_in AddressOf(Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.ip;
  address.sin_port = endpoint.port;
  return address;
}

Endpoint MakeEndpoint(const char* ip, std::uint16_t port) { return {::inet_addr(ip), htons(port)}; }

std::string Describe(Endpoint endpoint) {
  in_addr a{endpoint.ip};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(endpoint.port));
}

// Reads the second byte as the opcode; for ERROR the number shown is the error code. For example 0
// 3 0 7 followed by six more bytes describes as DATA 7 (10 B); other opcodes, option
// acknowledgements among them, show their first two bytes in hex.
std::string Describe(const Bytes& d) {
  const std::string size = " (" + std::to_string(d.size()) + " B)";
  if (d.size() < 2) return "short datagram" + size;
  const unsigned block = d.size() >= 4 ? static_cast<unsigned>(d[2] << 8 | d[3]) : 0;
  if (d[0] == 0 && d[1] == 2) return "WRQ" + size;
  if (d[0] == 0 && d[1] == 3 && d.size() >= 4) return "DATA " + std::to_string(block) + size;
  if (d[0] == 0 && d[1] == 4 && d.size() >= 4) return "ACK " + std::to_string(block) + size;
  if (d[0] == 0 && d[1] == 5 && d.size() >= 4) {
    std::string text;
    // At most 40 characters are kept, and non-printable ones show as question marks.
    for (std::size_t i = 4; i < d.size() && d[i] != 0 && text.size() < 40; ++i)
      text += d[i] >= 0x20 && d[i] < 0x7F ? static_cast<char>(d[i]) : '?';
    return "ERROR " + std::to_string(block) + " \"" + text + "\"" + size;
  }
  char head[32];
  std::snprintf(head, sizeof head, "bytes %02x %02x", d[0], d[1]);
  return head + size;
}

SimNetwork::SimNetwork(std::uint64_t seed, Endpoint engine_host) : rng_(seed), engine_host_(engine_host) {}

void SimNetwork::Note(const std::string& line) {
  if (!tracing) return;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.6f  ", std::chrono::duration<double>(now_).count());
  trace.push_back(stamp + line);
}

// Times in the past are raised to now, and the sequence number breaks ties, so events due at the
// same moment run in the order they were scheduled.
void SimNetwork::At(Time when, Action action) {
  events_.emplace(std::make_pair(std::max(when, now_), sequence_++), std::move(action));
}

// A second Listen on the same endpoint replaces the receiver.
void SimNetwork::Listen(Endpoint at, Receiver receiver) { hosts_[at] = std::move(receiver); }
void SimNetwork::Close(Endpoint at) { hosts_.erase(at); }

// Sets a flag that the next Select consumes, failing that wait with EINTR.
void SimNetwork::InterruptAt(Time when) {
  At(when, [this] { interrupt_ = true; });
}
void SimNetwork::SpuriousWakeAt(Time when) {
  At(when, [this] { spurious_ = true; });
}

// Engine sockets bound to the destination take the datagram before any host does; the first open
// match wins.
void SimNetwork::Deliver(Endpoint from, Endpoint to, Bytes datagram) {
  for (EngineSocket& s : sockets_) {
    if (s.open && s.bound == to) {
      if (tracing) Note("  " + Describe(from) + " -> engine " + Describe(to) + "  " + Describe(datagram));
      delivered_to_engine.push_back({now_, from, datagram});
      s.queue.emplace_back(from, std::move(datagram));
      return;
    }
  }
  const auto host = hosts_.find(to);
  if (host == hosts_.end()) {
    if (tracing) Note("  " + Describe(from) + " -> " + Describe(to) + "  " + Describe(datagram) + "  nobody there");
    return;
  }
  if (tracing) Note("  " + Describe(from) + " -> " + Describe(to) + "  " + Describe(datagram));
  const Receiver receiver = host->second;  // the receiver may close its own socket
  receiver(from, datagram);
}

// Skips Travel, so an injected datagram suffers no loss, copying or damage, only the delay.
void SimNetwork::Inject(Endpoint from, Endpoint to, Bytes datagram, Time delay) {
  After(delay, [this, from, to, d = std::move(datagram)]() mutable { Deliver(from, to, std::move(d)); });
}

void SimNetwork::Travel(Endpoint from, Endpoint to, Bytes datagram, bool to_engine) {
  const std::string what = tracing ? Describe(from) + " -> " + Describe(to) + "  " + Describe(datagram) : std::string();
  // A loss drops the datagram before any copy is made, so no duplicate is drawn for it.
  if ((lose_if && lose_if(from, to, datagram)) || rng_.Chance(faults.drop)) {
    Note("lost  " + what);
    return;
  }
  const int copies = rng_.Chance(faults.duplicate) ? 2 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    Bytes d = datagram;
    std::string fault;
    // Only datagrams toward the engine are damaged, with at most one kind per copy, tried in the
    // order truncate, corrupt, oversize.
    if (to_engine && rng_.Chance(faults.truncate) && !d.empty()) {
      // The new length is below the old one, so the copy always gets shorter and may end up empty.
      d.resize(rng_.Below(d.size()));
      fault = " cut to " + std::to_string(d.size());
    } else if (to_engine && rng_.Chance(faults.corrupt) && !d.empty()) {
      // The opcode damaged, never into an acknowledgement: a datagram that
      // still reads as the acknowledgement of the block in flight, from
      // the device's own port, is one no client could tell from the real.
      if (d.size() >= 2 && rng_.Chance(0.5)) {
        // An ACK opcode becomes DATA; any other is XORed with 1 to 255, which always changes it,
        // and a result of 4 turns into 6: 3 XOR 7 gives 4, which goes out as 6.
        d[1] = static_cast<std::uint8_t>(d[1] == 4 ? 3 : d[1] ^ (1u + rng_.Below(255)));
        if (d[1] == 4) d[1] = 6;
      } else {
        // A nonzero high byte leaves an opcode that none of the known kinds match.
        d[0] = static_cast<std::uint8_t>(1 + rng_.Below(255));
      }
      fault = " opcode corrupted";
    } else if (to_engine && rng_.Chance(faults.oversize)) {
      // The copy ends up 517 to 580 bytes long, padded with zeros.
      d.resize(kLongest + 1 + rng_.Below(64), 0);
      fault = " grown past 516";
    }
    // Each copy draws its own delay, so a duplicate can arrive before the first copy; a late copy
    // replaces the delay with 1 to 7000 ms.
    Time delay = faults.latency + Time(rng_.Below(static_cast<std::uint64_t>(faults.jitter.count()) + 1));
    if (rng_.Chance(faults.late)) {
      delay = milliseconds(rng_.Between(1, 7000));
      fault += " late";
    }
    if (copy > 0) fault += " duplicate";
    if (tracing && !fault.empty()) Note("fault" + fault + "  " + what);
    After(delay, [this, from, to, d = std::move(d)]() mutable { Deliver(from, to, std::move(d)); });
  }
}

// Everything a host sends gets the engine-bound faults, whoever it is addressed to.
void SimNetwork::Send(Endpoint from, Endpoint to, Bytes datagram) { Travel(from, to, std::move(datagram), true); }

SimNetwork::EngineSocket* SimNetwork::SocketOf(net::SOCKET s) {
  const auto index = static_cast<std::size_t>(s - kFirstSocket);
  // Handles below the first one, past the end, or already closed give null.
  if (s < kFirstSocket || index >= sockets_.size() || !sockets_[index].open) return nullptr;
  return &sockets_[index];
}

// Handles are never reused, because closed sockets stay in the list.
net::SOCKET SimNetwork::Socket() {
  sockets_.push_back({});
  ++sockets_opened;
  return kFirstSocket + static_cast<net::SOCKET>(sockets_.size() - 1);
}

int SimNetwork::Bind(net::SOCKET s, const sockaddr_in& local) {
  EngineSocket* socket = SocketOf(s);
  if (!socket) return -1;
  // The IP is always the engine host's; port 0 draws one from 32768 to 60999.
  socket->bound = {engine_host_.ip, local.sin_port ? local.sin_port
                                                   : htons(static_cast<std::uint16_t>(rng_.Between(32768, 60999)))};
  // engine_endpoint_ follows the most recent successful bind.
  engine_endpoint_ = socket->bound;
  return 0;
}

int SimNetwork::SendTo(net::SOCKET s, const std::uint8_t* data, int len, const sockaddr_in& to) {
  EngineSocket* socket = SocketOf(s);
  if (!socket || len < 0) return -1;
  Bytes datagram(data, data + len);
  // A refused send travels nowhere and fails with ENETUNREACH, but it is still logged in
  // refused_sends.
  if (rng_.Chance(faults.refuse)) {
    if (tracing) Note("refused by the local network  " + Describe(datagram));
    refused_sends.push_back({Stamp(), now_, EndpointOf(to), datagram});
    errno = ENETUNREACH;
    return -1;
  }
  if (tracing) Note("engine " + Describe(socket->bound) + " -> " + Describe(EndpointOf(to)) + "  " + Describe(datagram));
  engine_sends.push_back({Stamp(), now_, EndpointOf(to), datagram});
  if (on_engine_send) on_engine_send(socket->bound, datagram);
  // The engine's own datagrams may be lost, copied or delayed, but never damaged.
  Travel(socket->bound, EndpointOf(to), std::move(datagram), false);
  return len;
}

bool SimNetwork::RunNextEventUntil(Time limit) {
  // Stops at an empty queue, at an event due after the limit, or once the budget is spent.
  if (events_.empty() || events_.begin()->first.first > limit || over_budget()) return false;
  // The event is extracted before it runs, so its action can schedule further events; the clock
  // jumps to its time first.
  auto node = events_.extract(events_.begin());
  now_ = node.key().first;
  ++events_run;
  node.mapped()();
  return true;
}

bool SimNetwork::RunUntilQuiet() {
  while (RunNextEventUntil(Time::max())) {
  }
  // False when the budget stopped the run with events still pending.
  return events_.empty();
}

int SimNetwork::Select(net::SOCKET s, int timeout_ms, int wake_fd) {
  // A negative time-out counts as zero.
  const Time limit = now_ + milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    // Each round checks in a fixed order: the wake descriptor, polled without waiting, then an
    // interrupt, a spurious wake and queued data; only then does one more event run.
    if (wake_fd >= 0) {
      pollfd wake{wake_fd, POLLIN, 0};
      if (::poll(&wake, 1, 0) == 1) return net::WAIT_WOKEN;
    }
    if (interrupt_) {
      interrupt_ = false;
      ++interruptions;
      Note("engine's wait interrupted");
      errno = EINTR;
      return net::WAIT_FAILED;
    }
    if (spurious_) {
      spurious_ = false;
      Note("engine's socket readable with nothing to read");
      return net::WAIT_READABLE;
    }
    EngineSocket* socket = SocketOf(s);
    if (socket && !socket->queue.empty()) return net::WAIT_READABLE;
    if (!RunNextEventUntil(limit)) {
      // The budget spent ends every wait at once, so a run that never ends
      // still returns to the checks.
      if (!over_budget()) now_ = limit;
      return net::WAIT_TIMEOUT;
    }
  }
}

int SimNetwork::RecvFrom(net::SOCKET s, std::uint8_t* buffer, int len, sockaddr_in& from) {
  EngineSocket* socket = SocketOf(s);
  if (!socket || socket->queue.empty()) {
    errno = EAGAIN;
    return -1;
  }
  auto [sender, datagram] = std::move(socket->queue.front());
  socket->queue.pop_front();
  from = AddressOf(sender);
  engine_reads.push_back({Stamp(), now_, sender});
  // The datagram is consumed and its read recorded even when it does not fit, so the engine loses
  // an oversized datagram and gets EMSGSIZE.
  if (datagram.size() > static_cast<std::size_t>(len)) {
    errno = EMSGSIZE;
    return -1;
  }
  std::copy(datagram.begin(), datagram.end(), buffer);
  return static_cast<int>(datagram.size());
}

int SimNetwork::CloseSocket(net::SOCKET s) {
  EngineSocket* socket = SocketOf(s);
  if (!socket) return -1;
  socket->open = false;
  // Queued datagrams go with the socket, and later datagrams to its endpoint fall through to the
  // hosts or to nobody.
  socket->queue.clear();
  ++sockets_closed;
  return 0;
}

}  // namespace zelquist::sim
