// SPDX-License-Identifier: MIT
// The reply wait: one deadline per call, so interrupted waits, ignored
// datagrams, stale wake-ups and spurious readiness all wait only for what
// is left of it.
#include "engine/reply_wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/cancel_signal.h"
#include "engine/device_sessions.h"
#include "engine/texts.h"
#include "engine/tftp_packet.h"
#include "engine/transfer_options.h"
#include "engine/transfer_stats.h"
#include "engine/upgrade_job.h"

namespace zelquist {

namespace {

std::atomic<long long> ack_timeout_ms{ACK_TIMEOUT_SECONDS * 1000LL};

int MillisecondsLeft(ReplyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ReplyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool FromDevice(const sockaddr_in& from, const ReplyFilter& filter) {
  return from.sin_addr.s_addr == filter.device_address &&
         (filter.device_port == 0 || from.sin_port == filter.device_port);
}

// A reply of the device that is no acknowledgement: in the request phase
// (no transfer port known yet) the device refused; an ERROR packet keeps
// its code and text for the report.
void NoteDeviceReply(const ReplyFilter& filter, const std::uint8_t* reply, std::size_t length,
                     const ReplyClass& reply_class) {
  TransferStats& stats = ThreadTransferStats();
  if (filter.device_port == 0) stats.request_answered = true;
  if (length >= TFTP_HEADER_SIZE && reply[0] == 0 && reply[1] == TFTP_OPCODE_ERROR)
    stats.device_error = TransferStats::DeviceError{static_cast<std::uint16_t>(reply[2] << 8 | reply[3]),
                                                    std::string(reply_class.text, reply_class.text_len)};
}

}  // namespace

ReplyFilter RequestPhaseFilter(const sockaddr_in& device) { return {device.sin_addr.s_addr, 0, std::nullopt}; }

ReplyFilter DataPhaseFilter(const sockaddr_in& transfer, std::uint16_t block, DeviceSessions* sessions) {
  ReplyFilter filter{transfer.sin_addr.s_addr, transfer.sin_port, block};
  filter.sessions = sessions;
  return filter;
}

void SetAckTimeout(std::chrono::milliseconds timeout) { ack_timeout_ms.store(timeout.count()); }
std::chrono::milliseconds AckTimeout() { return std::chrono::milliseconds(ack_timeout_ms.load()); }

bool Received::datagram() const { return length >= 0 || error == EMSGSIZE; }

Arrival ReceiveBefore(net::SOCKET s, ReplyClock::time_point wake_at, bool first, std::uint8_t* buffer, int size,
                      Received& got) {
  for (;; first = false) {
    if (!first && ReplyClock::now() >= wake_at) return Arrival::TimeUp;
    const int waited = net::select(s, MillisecondsLeft(wake_at), CancelWakeFd());
    if (waited == net::WAIT_WOKEN) {
      // A wake-up left over from a run that has ended is emptied; a stop
      // asked for meanwhile is seen by the check after it.
      if (!CancelRequested()) DrainCancelWakeFd();
      if (CancelRequested()) return Arrival::Cancelled;
      continue;
    }
    if (waited == net::WAIT_TIMEOUT) return Arrival::TimeUp;
    if (waited == net::WAIT_FAILED && errno == EINTR) continue;

    std::memset(buffer, 0, static_cast<std::size_t>(size));
    got = Received{};
    got.length = net::recvfrom(s, buffer, size, got.from);
    got.error = got.length < 0 ? errno : 0;
    // Readable but nothing there (a datagram the kernel dropped): go on
    // waiting. After a failed wait the same answer is a receive error.
    if (got.length < 0 && got.error == EAGAIN && waited == net::WAIT_READABLE) continue;
    return Arrival::Datagram;
  }
}

WaitEnd AwaitReply(net::SOCKET s, sockaddr_in& peer, const ReplyFilter& filter, const WaitPlan& plan,
                   ReplySeen* seen) {
  const bool resend_first = plan.resend_at < plan.deadline;
  const ReplyClock::time_point wake_at = resend_first ? plan.resend_at : plan.deadline;
  std::uint8_t reply[TFTP_PACKET_SIZE];
  auto time_is_up = [&] {
    if (resend_first) return WaitEnd::ResendDue;
    SetStatusText(kTextDeviceNotResponse);
    return WaitEnd::Failed;
  };
  // The deadline holds however many datagrams are ignored meanwhile: a
  // stream of them must not keep the wait going.
  for (bool first = true;; first = false) {
    Received got;
    switch (ReceiveBefore(s, wake_at, first, reply, sizeof reply, got)) {
      case Arrival::TimeUp: return time_is_up();
      case Arrival::Cancelled: SetStatusText(kTextCancelled); return WaitEnd::Failed;
      case Arrival::Datagram: break;
    }
    const int received = got.length;
    if (got.datagram() && !FromDevice(got.from, filter)) {  // not the device's answer
      if (filter.sessions) filter.sessions->OnStray(s, got.from, reply, std::max(received, 0));
      continue;
    }
    if (got.datagram()) peer = got.from;
    if (received <= 0) {
      SetStatusText(kTextReceiveError);
      return WaitEnd::Failed;
    }

    const auto length = static_cast<std::size_t>(received);
    // In the data phase only a whole acknowledgement of this very block
    // counts: one without a block number, or with a wrong opcode byte,
    // would walk through the image while the device keeps none of it.
    if (filter.block && length >= 2 && reply[1] == TFTP_OPCODE_ACK) {
      const std::optional<std::uint16_t> acked = AckedBlock(reply, length);
      if (acked && static_cast<std::uint16_t>(*acked - *filter.block) < filter.window) {
        if (seen) {
          seen->acked_block = *acked;
          seen->device_answered = true;
        }
        return WaitEnd::Acknowledged;
      }
      if (acked && seen && static_cast<std::uint16_t>(*filter.block - *acked) == 1) ++seen->acks_of_block_before;
      continue;  // malformed, late, duplicated or forged
    }
    const bool option_ack = length >= 2 && reply[0] == 0 && reply[1] == TFTP_OPCODE_OACK;
    // The device's option acknowledgement again (it repeats it when the
    // first block is late) answers nothing of the data phase.
    if (filter.block && option_ack) continue;
    if (seen) seen->device_answered = true;
    if (filter.option_ack_accepts && option_ack) {
      if (seen) {
        std::memcpy(seen->option_ack, reply, length);
        seen->option_ack_length = length;
      }
      return WaitEnd::Acknowledged;
    }
    const ReplyClass reply_class = ClassifyReply(reply, length);
    if (reply_class.is_ack) return WaitEnd::Acknowledged;
    SetStatusText(reply_class.text, reply_class.text_len);
    NoteDeviceReply(filter, reply, length, reply_class);
    if (seen && length >= TFTP_HEADER_SIZE && reply[0] == 0 && reply[1] == TFTP_OPCODE_ERROR)
      seen->error_code = static_cast<std::uint16_t>(reply[2] << 8 | reply[3]);
    return WaitEnd::Failed;
  }
}

int WaitForAck(net::SOCKET s, sockaddr_in& peer, const ReplyFilter& filter, ReplySeen* seen) {
  return AwaitReply(s, peer, filter, {ReplyClock::now() + AckTimeout()}, seen) == WaitEnd::Acknowledged ? 1 : 0;
}

}  // namespace zelquist
