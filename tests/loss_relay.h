// SPDX-License-Identifier: MIT
// A UDP relay between the client and a server on loopback that can drop or
// duplicate chosen datagrams, standing in for a lossy network.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "tests/fake_device.h"

namespace zelquist::testing {

class LossRelay {
 public:
  enum class Direction { ToServer, ToClient };
  enum class Fate { Forward, Drop, Duplicate };
  using Rule = std::function<Fate(Direction, const Bytes&)>;

  // The client sends to Address(); the relay passes datagrams to
  // 127.0.0.1:server_port and then to whichever port the server answers from.
  LossRelay(std::uint16_t server_port, Rule rule);
  ~LossRelay();
  LossRelay(const LossRelay&) = delete;
  LossRelay& operator=(const LossRelay&) = delete;

  sockaddr_in Address() const;

 private:
  void Run();

  Rule rule_;
  int client_side_;
  int server_side_;
  int stop_fd_;
  sockaddr_in server_;
  std::thread thread_;
};

}  // namespace zelquist::testing
