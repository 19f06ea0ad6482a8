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

void DeviceSessions::RequestSent(ReplyClock::time_point at) { request_times_.push_back(at); }

void DeviceSessions::Answered(in_port_t port, ReplyClock::time_point at) {
  if (Known(port)) return;
  // Timed from the oldest request no answer had come for: the longest the
  // device has shown it may take.
  if (!request_times_.empty()) {
    const std::size_t oldest = std::min(ports_.size(), request_times_.size() - 1);
    answer_delay_ = std::max(answer_delay_, at - request_times_[oldest]);
  }
  ports_.push_back(port);
}

bool DeviceSessions::Known(in_port_t port) const {
  return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

bool DeviceSessions::OnStray(net::SOCKET s, const sockaddr_in& from, const std::uint8_t* d, int length) {
  if (IsOpcode(d, length, TFTP_OPCODE_ERROR)) return false;  // no error is ever answered
  if (from.sin_addr.s_addr == device_) {
    // The device's own address is never told ERROR 5: a session of its own
    // that is told so ends, with the image it emptied. Its known sessions
    // repeating themselves and the port requests go to are left alone.
    if (Known(from.sin_port) || from.sin_port == request_port_ || Unanswered() <= 0) return false;
    const bool opens = (length >= 4 && IsOpcode(d, length, TFTP_OPCODE_ACK) && d[2] == 0 && d[3] == 0) ||
                       (options_asked_ && IsOpcode(d, length, TFTP_OPCODE_OACK));
    if (opens) {
      ports_.push_back(from.sin_port);
      std::erase(suspects_, from.sin_port);
      late_.push_back({from, std::vector<std::uint8_t>(d, d + length)});
      return true;
    }
    if (std::find(suspects_.begin(), suspects_.end(), from.sin_port) == suspects_.end())
      suspects_.push_back(from.sin_port);
    return false;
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
  const ReplyClock::time_point last_request = request_times_.empty() ? transfer_end : request_times_.back();
  return std::max(transfer_end, last_request) + answer_delay_ + reply_wait;
}

}  // namespace zelquist
