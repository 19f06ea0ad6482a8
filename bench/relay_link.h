// SPDX-License-Identifier: MIT
// The decisions of a benchmark relay for one link between a TFTP client and
// a TFTP server, apart from its sockets and clock: where each datagram goes,
// which are lost (by the seeded decision of bench/seeded_loss.h, so every
// client meets the same losses) and what is counted. DATA on the way to the
// server and ACKs on the way back are lost with probability `loss` each;
// the request and its answer never are. `passive` makes the server look
// like a device that never re-sends an acknowledgement by itself: an ACK
// beyond one for each copy of its block passed to the server is swallowed
// (the answer to a copy sent twice is kept: it shows the client that the
// server got both).
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/seeded_loss.h"

namespace zelquist::bench {

struct RelayCounts {
  unsigned long long client_packets = 0;  // every datagram from the client
  unsigned long long data_resent = 0;     // DATA copies after a block's first
  unsigned long long data_lost = 0;
  unsigned long long acks_lost = 0;
  unsigned long long server_packets = 0;
  unsigned long long server_own_resends = 0;  // ACKs that answer no DATA
  unsigned long long swallowed = 0;           // of those, in passive mode

  void Add(const RelayCounts& o) {
    client_packets += o.client_packets;
    data_resent += o.data_resent;
    data_lost += o.data_lost;
    acks_lost += o.acks_lost;
    server_packets += o.server_packets;
    server_own_resends += o.server_own_resends;
    swallowed += o.swallowed;
  }
  void Print() const {
    std::printf("client_packets=%llu data_resent=%llu data_lost=%llu acks_lost=%llu server_packets=%llu "
                "server_own_resends=%llu swallowed=%llu\n",
                client_packets, data_resent, data_lost, acks_lost, server_packets, server_own_resends, swallowed);
  }
};

struct LinkOptions {
  double loss = 0;
  std::uint64_t seed = 1;
  bool passive = false;
};

// The options of a link's losses and delay that the programs of links take
// (--loss P, --seed N, --delay-ms D, D held each way); false for another.
inline bool ParseLinkOption(const std::string& name, const char* value, LinkOptions& o,
                            std::chrono::microseconds& delay) {
  if (name == "--loss") {
    o.loss = std::atof(value);
  } else if (name == "--seed") {
    o.seed = std::strtoull(value, nullptr, 10);
  } else if (name == "--delay-ms") {
    delay = std::chrono::microseconds(static_cast<long long>(std::atof(value) * 1000));
  } else {
    return false;
  }
  return true;
}

inline bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

class RelayLink {
 public:
  RelayLink(const LinkOptions& o, const sockaddr_in& server) : o_(o), server_(server) {}

  // Where a datagram from `from` on the client side goes (the server's
  // request or transfer address), or nullptr when it is lost or not the
  // transfer's client's.
  const sockaddr_in* FromClient(const sockaddr_in& from, const std::uint8_t* p, std::size_t n) {
    ++counts_.client_packets;
    const std::uint16_t op = Opcode(p, n);
    if (op == kWrq || op == kRrq) {  // a new transfer
      copies_[0].clear();
      copies_[1].clear();
      unanswered_.clear();
      unanswered_.push_back(1);  // the request
      client_ = from;
      server_transfer_ = server_;
      return &server_;
    }
    if (!SameAddress(from, client_)) return nullptr;
    if (op == kData) {
      const std::uint16_t block = Block(p, n);
      const std::uint32_t copy = NextCopy(Way::ToServer, block);
      if (copy > 0) ++counts_.data_resent;
      if (Lost(o_.seed, o_.loss, Way::ToServer, block, copy)) {
        ++counts_.data_lost;
        return nullptr;
      }
      ++Unanswered(block);
    }
    return &server_transfer_;
  }

  // Where a datagram from the server goes (the client), or nullptr when it
  // is lost or swallowed.
  const sockaddr_in* FromServer(const sockaddr_in& from, const std::uint8_t* p, std::size_t n) {
    ++counts_.server_packets;
    server_transfer_ = from;  // the server's transfer port
    const std::uint16_t op = Opcode(p, n);
    if (op == kAck || op == kOack) {
      const std::uint16_t block = op == kOack ? 0 : Block(p, n);
      if (Unanswered(block) == 0) {  // the server's own re-send, not an answer
        ++counts_.server_own_resends;
        if (o_.passive) {
          ++counts_.swallowed;
          return nullptr;
        }
      } else {
        --Unanswered(block);
      }
      if (block != 0 && Lost(o_.seed, o_.loss, Way::ToClient, block, NextCopy(Way::ToClient, block))) {
        ++counts_.acks_lost;
        return nullptr;
      }
    }
    return &client_;
  }

  const RelayCounts& counts() const { return counts_; }

 private:
  static constexpr std::uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kOack = 6;

  static std::uint16_t Opcode(const std::uint8_t* p, std::size_t n) {
    return n < 2 ? 0 : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }
  static std::uint16_t Block(const std::uint8_t* p, std::size_t n) {
    return n < 4 ? 0 : static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  }
  // Grown as blocks come, so a link costs what its transfer uses (a fleet
  // relay holds a thousand of them).
  std::uint32_t NextCopy(Way way, std::uint16_t block) {
    auto& copies = copies_[way == Way::ToServer ? 0 : 1];
    if (copies.size() <= block) copies.resize(block + 1u, 0);
    return copies[block]++;
  }
  std::uint32_t& Unanswered(std::uint16_t block) {
    if (unanswered_.size() <= block) unanswered_.resize(block + 1u, 0);
    return unanswered_[block];
  }

  LinkOptions o_;
  sockaddr_in server_;
  sockaddr_in client_{};
  sockaddr_in server_transfer_{};
  std::vector<std::uint32_t> copies_[2];  // per way and block number: copies seen
  std::vector<std::uint32_t> unanswered_;  // per block: copies passed to the server and not yet answered
  RelayCounts counts_;
};

}  // namespace zelquist::bench
