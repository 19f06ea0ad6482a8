// SPDX-License-Identifier: MIT
#include "engine/reply_clock.h"

#include "engine/udp_socket.h"

namespace zelquist {

ReplyClock::time_point ReplyClock::now() noexcept {
  // With a network installed its Now() is read, so a simulated network's waits run in virtual
  // time.
  if (net::Network* n = net::InstalledNetwork()) return time_point(n->Now());
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace zelquist
