// SPDX-License-Identifier: MIT
// The simulated device: takes one write request at a time and receives the
// image from a transfer port of its own, as RFC 1350 servers do.
#pragma once

#include <netinet/in.h>

#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "device/device_options.h"

namespace zelquist::device {

class TftpDevice {
 public:
  explicit TftpDevice(DeviceOptions options) : options_(std::move(options)) {}
  // Serves until stop is set (or, with --once, one image is stored).
  // Returns the process exit status.
  int Serve(const volatile std::sig_atomic_t& stop);

 private:
  bool HandleRequest(const std::uint8_t* packet, std::size_t length, const sockaddr_in& client,
                     const volatile std::sig_atomic_t& stop);
  // What the transfer runs with: agreed options, or 512-byte lock-step.
  struct Agreed {
    std::size_t block_size = 512;
    unsigned window = 1;
    int retransmit_ms = 1000;
  };
  bool ReceiveImage(int transfer, const sockaddr_in& client, const Agreed& agreed, std::vector<std::uint8_t> first_reply,
                    std::string& image, const volatile std::sig_atomic_t& stop);
  void Store(const std::string& requested_name, const std::string& image);
  // With --store-in-place, a session's start: the stored image is emptied.
  void Empty(const std::string& requested_name);
  // One line of what happened on standard output, unless quiet.
  void Log(const std::string& line) const;

  DeviceOptions options_;
  std::set<unsigned> dropped_;
};

}  // namespace zelquist::device
