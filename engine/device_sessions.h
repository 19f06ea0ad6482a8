// SPDX-License-Identifier: MIT
// The device's sessions of one upgrade. A server that starts a session per
// write request (as many embedded devices do) answers every copy of our
// request from a port of its own, and each such session empties the stored
// image when it starts. A repeated request can therefore open a session
// after the one that received the image, and leave the device without it:
// every session the device opens must be served, the last one whole.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/reply_clock.h"
#include "engine/udp_socket.h"

namespace zelquist {

// A session the device opened while another one was served: where it
// answers from, and its first words (ACK 0, or an option acknowledgement).
struct LateSession {
  sockaddr_in port{};
  std::vector<std::uint8_t> first_reply;
};

class DeviceSessions {
 public:
  // `options_asked`: the request asked for options, so a session may open
  // with an option acknowledgement instead of ACK 0.
  // `device`: where the requests go (its port 69), which is never told
  // anything but requests.
  DeviceSessions(const sockaddr_in& device, bool options_asked)
      : device_(device.sin_addr.s_addr), request_port_(device.sin_port), options_asked_(options_asked) {}

  // A write request went out.
  void RequestSent(ReplyClock::time_point at);
  // The device answered a request from `port` (accepted or refused): that
  // port is one of its sessions.
  void Answered(in_port_t port, ReplyClock::time_point at);

  // A datagram that is not the answer a wait is waiting for. A new session
  // of the device (ACK 0 or an option acknowledgement from a port not yet
  // seen, while a request is still unanswered) is kept for later and true
  // returned. Other hosts get ERROR 5, "Unknown transfer ID", as RFC 1350
  // says; errors are never answered, and the device's own address never
  // gets ERROR 5 (it would end a session that already emptied the image).
  // A new port of the device that says something else while a request is
  // unanswered may be a session whose first words were damaged on the
  // way: it is noted until it opens properly. An ERROR from a new port
  // answers nothing: anyone may forge one.
  bool OnStray(net::SOCKET s, const sockaddr_in& from, const std::uint8_t* datagram, int length);

  // The oldest session kept and not yet served, taken off the queue.
  bool TakeLate(LateSession& next);
  // A new port of the device spoke, but never as a session opens: it may
  // have emptied the image, and cannot be served.
  bool Unsettled() const { return !suspects_.empty(); }

  int requests() const { return static_cast<int>(request_times_.size()); }
  // Requests no session has answered yet: each may still open one.
  int Unanswered() const { return requests() - static_cast<int>(ports_.size()); }

  // Until when a session for an unanswered request could still answer,
  // after a transfer that ended at `transfer_end`: a session may wait for
  // the one before it to end (a server that locks the stored file) and
  // then take as long to answer as the device's slowest answer to a
  // request took (a flash erase); one reply wait more is left for the
  // network. At most the request phase's length and one wait after the
  // transfer.
  ReplyClock::time_point ListenUntil(ReplyClock::time_point transfer_end, ReplyClock::duration reply_wait) const;

 private:
  bool Known(in_port_t port) const;

  in_addr_t device_;
  in_port_t request_port_;
  bool options_asked_;
  std::vector<ReplyClock::time_point> request_times_;
  ReplyClock::duration answer_delay_{};
  std::vector<in_port_t> ports_;     // network order
  std::vector<in_port_t> suspects_;  // new ports that spoke, not yet as a session
  std::deque<LateSession> late_;
};

}  // namespace zelquist
