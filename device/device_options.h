// SPDX-License-Identifier: MIT
// Command line of zelquist-device.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <set>
#include <string>

namespace zelquist::device {

struct DeviceOptions {
  sockaddr_in listen{};
  std::optional<std::string> password;  // when set, the request must carry it
  std::string store = ".";
  int erase_delay_ms = 0;
  std::optional<std::string> refuse;  // answer every request with this error
  // Answer DATA block refuse_block (counted from 1) with ERROR 0 and this
  // text, as a flash that fails to write does (0: never).
  unsigned refuse_block = 0;
  std::string refuse_block_text;
  bool silent = false;
  std::set<unsigned> drop;  // DATA blocks (counted from 1) lost once each
  int retransmit_ms = 1000;
  bool once = false;
  // As servers that start a session per request and lock the stored file:
  // a session empties the stored image when it starts (after the lock, so
  // requests are served one at a time) and writes it in place. Otherwise
  // a whole image replaces the stored one only at the end.
  bool store_in_place = false;
  // A TCP listener on this port of the listen address: the service a client
  // probes to see the device is up (0: none). Its connections stay open
  // until the client closes them or the device restarts.
  int tcp_port = 0;
  // The service closes each connection at once, as one that says its
  // greeting and hangs up does.
  bool tcp_hangup = false;
  // After each whole image, the device restarts: its TFTP port and its
  // listener close for this many milliseconds, then open again, and its
  // open connections are reset (0: never).
  int reboot_ms = 0;
  // Takes the block-size, window-size, size and time-out options of a
  // request (RFC 2348, 7440, 2349) and answers with an option
  // acknowledgement; otherwise options are ignored and the transfer is
  // 512-byte lock-step. A time-out taken replaces retransmit_ms.
  bool options = false;
  // The most bytes its flash holds: a larger size told in the request is
  // refused before the erase, and a block beyond it, with ERROR 3.
  std::optional<long> capacity;
  bool quiet = false;  // only the ready line and errors
  bool help = false;
  bool version = false;
};

std::optional<DeviceOptions> ParseDeviceOptions(int argc, char** argv, std::string& error);

// Whether the store folder can take images: it exists, is a folder, and we
// may write in it. Empty when so, otherwise why not.
std::string StoreProblem(const std::string& folder);

extern const char kDeviceUsageText[];
// "zelquist-device 1.0.0.1"
std::string DeviceVersionLine();

}  // namespace zelquist::device
