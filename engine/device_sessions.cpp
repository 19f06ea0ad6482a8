// SPDX-License-Identifier: MIT
#include "engine/device_sessions.h"

#include <algorithm>

#include "engine/tftp_packet.h"
#include "engine/transfer_options.h"
#include "engine/transfer_stats.h"

namespace zelquist {

namespace {

constexpr char kTextUnknownTransferId[] = "Unknown transfer ID";

bool IsOpcode(const std::uint8_t* d, int length, std::uint8_t opcode) {
  return length >= 2 && d[0] == 0 && d[1] == opcode;
}

}  // namespace

void DeviceSessions::RequestSent(ReplyClock::time_point at) {
  if (requests_++ == 0) first_request_ = at;
  last_request_ = at;
}

void DeviceSessions::Answered(in_port_t port, ReplyClock::time_point at) {
  if (Known(port)) return;
  if (ports_.empty()) first_answer_after_ = at - first_request_;
  ports_.push_back(port);
}

bool DeviceSessions::Known(in_port_t port) const {
  return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

bool DeviceSessions::OnStray(net::SOCKET s, const sockaddr_in& from, const std::uint8_t* d, int length) {
  const bool from_device = from.sin_addr.s_addr == device_;
  if (from_device && Known(from.sin_port)) return false;  // a session of ours, repeating itself
  if (IsOpcode(d, length, TFTP_OPCODE_ERROR)) {
    // A session refusing a copy of the request has answered it; no error
    // is ever answered.
    if (from_device && Unanswered() > 0) ports_.push_back(from.sin_port);
    return false;
  }
  const bool opens = from_device && Unanswered() > 0 &&
                     ((length >= 4 && IsOpcode(d, length, TFTP_OPCODE_ACK) && d[2] == 0 && d[3] == 0) ||
                      (options_asked_ && IsOpcode(d, length, TFTP_OPCODE_OACK)));
  if (opens) {
    ports_.push_back(from.sin_port);
    late_.push_back({from, std::vector<std::uint8_t>(d, d + length)});
    return true;
  }
  std::uint8_t error[TFTP_PACKET_SIZE];
  if (net::sendto(s, error, static_cast<int>(ComposeError(error, TFTP_ERROR_UNKNOWN_TID, kTextUnknownTransferId)),
                  from) > 0)
    ++ThreadTransferStats().packets_sent;
  return false;
}

bool DeviceSessions::TakeLate(LateSession& next) {
  if (late_.empty()) return false;
  next = std::move(late_.front());
  late_.pop_front();
  return true;
}

ReplyClock::time_point DeviceSessions::ListenUntil(ReplyClock::time_point transfer_end,
                                                   ReplyClock::duration reply_wait) const {
  return std::max(transfer_end, last_request_) + first_answer_after_ + reply_wait;
}

}  // namespace zelquist
