// SPDX-License-Identifier: MIT
// A scriptable device on loopback: for every datagram it receives it asks
// the script what to send back, and from which of its sockets.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/reply_packets.h"

namespace zelquist::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr auto& Ack = device::AckPacket;
inline constexpr auto& Error = device::ErrorPacket;

// The opcode and block number of a TFTP packet (0 when too short).
std::uint16_t OpcodeOf(const Bytes& packet);
std::uint16_t BlockNumberOf(const Bytes& packet);

sockaddr_in LoopbackAddress(std::uint16_t port, const char* ip = "127.0.0.1");
std::uint16_t PortOf(const sockaddr_in& address);

class FakeDevice {
 public:
  // Where a reply leaves from: the port the request came to, a fresh
  // transfer port of the same address, or a stranger on 127.0.0.2.
  enum class Via { Listen, Transfer, Stranger };

  struct Reply {
    Via via;
    Bytes bytes;
    // Sent this long after the datagram it answers arrived; the device goes
    // on receiving meanwhile.
    std::chrono::milliseconds after{0};
  };

  struct Received {
    Bytes bytes;
    Via at;
    sockaddr_in from;
    std::chrono::steady_clock::time_point when;
  };

  // Called on the device's thread with every datagram and its index (from
  // 0); returns what to send back, nothing for silence.
  using Script = std::function<std::vector<Reply>(const Received& packet, int index)>;

  explicit FakeDevice(Script script, std::uint16_t listen_port = 0);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  sockaddr_in ListenAddress() const;
  sockaddr_in TransferAddress() const;
  sockaddr_in StrangerAddress() const;
  std::vector<Received> Packets() const;

 private:
  void Run();
  struct Due {
    std::chrono::steady_clock::time_point when;
    int socket;
    Bytes bytes;
    sockaddr_in to;
  };

  Script script_;
  int sockets_[3];
  int stop_fd_;
  mutable std::mutex mutex_;
  std::vector<Received> packets_;
  std::thread thread_;
};

using Via = FakeDevice::Via;
using Replies = std::vector<FakeDevice::Reply>;

// Acknowledges every packet from its transfer port, as a device that
// accepts everything does.
Replies AckEverything(const FakeDevice::Received& packet, int index);
// Never answers.
Replies Silent(const FakeDevice::Received& packet, int index);

}  // namespace zelquist::testing
