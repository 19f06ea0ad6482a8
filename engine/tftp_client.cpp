// SPDX-License-Identifier: MIT
#include "engine/tftp_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/cancel_signal.h"
#include "engine/message_box.h"
#include "engine/retransmit_policy.h"
#include "engine/retransmit_timer.h"
#include "engine/texts.h"
#include "engine/tftp_packet.h"
#include "engine/transfer_stats.h"
#include "engine/upgrade_job.h"
#include "engine/transfer_steps.h"
#include "engine/windowed_send.h"

namespace zelquist {

TransferStats& ThreadTransferStats() {
  thread_local TransferStats stats;
  return stats;
}

int Send(net::SOCKET s, const std::uint8_t* packet, int length, const sockaddr_in& to) {
  const int sent = net::sendto(s, packet, length, to);
  if (sent > 0)
    ++ThreadTransferStats().packets_sent;
  else
    ThreadTransferStats().send_failed = true;
  return sent;
}

// After a failed wait: quotes the wait's reason with the try count, cut to
// what szStatus holds.
void PostRetryText(std::int32_t tries, std::int32_t repeat_times) {
  ++ThreadTransferStats().retries;
  char retry[STATUS_SIZE];
  // snprintf cuts the text to the buffer; a failed format leaves it empty.
  if (std::snprintf(retry, sizeof retry, kRetryFormat, UpgradeJob.szStatus, tries, repeat_times) < 0) retry[0] = '\0';
  SetStatusText(retry);
  PostUpgradeNotify(UPG_STATUS_TEXT);
}

bool AnotherTry(std::int32_t& failed_tries) {
  if (StoppedByCancel()) return false;
  ++failed_tries;
  const std::int32_t repeat_times = UpgradeJob.nRepeatTimes;
  PostRetryText(failed_tries, repeat_times);
  return failed_tries < repeat_times;
}

bool DeviceEndsTransfer(const ReplySeen& seen) {
  if (!seen.error_code) return false;
  ThreadTransferStats().data_refused = true;
  if (RetryRefusedBlock()) return false;
  // The device's own reason, without a count: there is no next try.
  ++ThreadTransferStats().retries;
  PostUpgradeNotify(UPG_STATUS_TEXT);
  return true;
}

void BlockTaken(std::int32_t& failed_tries) {
  failed_tries = 0;
  // An error the device sent in the tries of a block it then took was
  // passing: only one in the tries that ran out is the run's last word.
  ThreadTransferStats().data_refused = false;
}

void PostProgress(bool quiet, std::uint32_t percentage) {
  PostUpgradeNotify(quiet ? UPG_PROGRESS_QUIET + percentage : percentage);
}

namespace {

enum class TryEnd { Acknowledged, Failed };

// One try of one block in the plain data phase, right after its send: one
// wait of AckTimeout(), one send per try.
TryEnd PlainTry(net::SOCKET s, sockaddr_in& peer, std::uint16_t block, const DataPhase& phase, ReplySeen& seen) {
  return WaitForAck(s, peer, DataPhaseFilter(peer, block, phase.sessions), &seen) ? TryEnd::Acknowledged
                                                                                 : TryEnd::Failed;
}

// One try of one block in the adaptive data phase, right after its first
// send. The try ends as a plain one does: at the acknowledgement of this
// block, at any other reply of the device, or at its deadline, AckTimeout()
// after that first send. Within it the block goes again each time the
// retransmission time-out passes; only time re-sends, never a datagram (an
// acknowledgement of another block is ignored, whatever it is).
TryEnd AdaptiveTry(net::SOCKET s, sockaddr_in& peer, const std::uint8_t* packet, int length, std::uint16_t block,
                   bool sent_before, RetransmitTimer& timer, const DataPhase& phase, ReplySeen& seen) {
  const ReplyClock::time_point first_send = ReplyClock::now();
  WaitPlan plan{first_send + AckTimeout()};
  ReplyClock::time_point last_send = first_send;
  bool resent = false;
  for (;;) {
    plan.resend_at = last_send + timer.Timeout();
    seen = ReplySeen{};
    const WaitEnd ended = AwaitReply(s, peer, DataPhaseFilter(peer, block, phase.sessions), plan, &seen);
    if (seen.acks_of_block_before > 0) timer.AnsweredTwice();
    switch (ended) {
      case WaitEnd::Acknowledged:
        if (!sent_before) {
          // Karn's rule: a block sent more than once gives no round trip,
          // though its answer may show that a re-send was not needed.
          const ReplyClock::time_point now = ReplyClock::now();
          if (resent)
            timer.ResentAnswered(now - first_send, now - last_send);
          else
            timer.Sample(now - first_send);
        }
        return TryEnd::Acknowledged;
      case WaitEnd::Failed:
        return TryEnd::Failed;
      case WaitEnd::ResendDue:
        break;
    }
    if (CancelRequested()) return TryEnd::Failed;  // the caller reports it; nothing more is sent
    // A re-send the network refuses counts as lost on the way: the try goes
    // on to its deadline, as the plain phase, which never makes this send,
    // would. Only a try's first send may end the transfer with a box.
    if (net::sendto(s, packet, length, peer) > 0) {
      ++ThreadTransferStats().packets_sent;
      ++ThreadTransferStats().retransmissions;
    }
    last_send = ReplyClock::now();
    resent = true;
    timer.BackOff();
  }
}

// The 512-byte lock-step data phase.
int SendLockStep(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
                 const DataPhase& phase) {
  // Read once: a change applies from the next transfer on.
  const bool adaptive = AdaptiveRetransmit();
  // The estimates the adaptive phase carries from block to block.
  RetransmitTimer timer;
  std::uint8_t packet[TFTP_PACKET_SIZE] = {};
  std::uint32_t block_counter = 1;
  std::int32_t next_percentage = 1;
  std::int32_t failed_tries = 0;
  std::int32_t bytes_left = image_size;
  for (;;) {
    const std::int32_t chunk = std::min<std::int32_t>(bytes_left, TFTP_BLOCK_SIZE);
    if (!ImageBytesReady(s, peer, phase.arrival, image_size - bytes_left + chunk)) return 0;
    ComposeDataHeader(packet, block_counter);
    std::memcpy(packet + TFTP_HEADER_SIZE, image + (image_size - bytes_left), static_cast<std::size_t>(chunk));
    const int packet_length = chunk + static_cast<int>(TFTP_HEADER_SIZE);
    const auto block = static_cast<std::uint16_t>(block_counter);

    if (Send(s, packet, packet_length, peer) <= 0) {
      ShowMessageBox(MessageId::SendtoError);
      return 0;
    }
    // Only the device's transfer address may answer, and only with the
    // acknowledgement of this very block.
    ReplySeen seen;
    const TryEnd end = adaptive ? AdaptiveTry(s, peer, packet, packet_length, block, failed_tries > 0, timer, phase, seen)
                                : PlainTry(s, peer, block, phase, seen);
    if (end == TryEnd::Acknowledged) {
      BlockTaken(failed_tries);
      // Counted from the image's start: a late session's transfer starts over.
      ThreadTransferStats().bytes_acked = image_size - bytes_left + chunk;
      // The share sent before this block; an empty image counts as whole.
      const std::int32_t percentage =
          image_size == 0 ? 100
                          : static_cast<std::int32_t>(static_cast<std::int64_t>(image_size - bytes_left) * 100 /
                                                      image_size);
      if (percentage == next_percentage) {
        PostProgress(phase.quiet_progress, static_cast<std::uint32_t>(percentage));
        ++next_percentage;
      }
      ++block_counter;
      bytes_left -= chunk;
      if (bytes_left > 0 || packet_length == static_cast<int>(TFTP_PACKET_SIZE)) continue;
      PostProgress(phase.quiet_progress, UPG_PROGRESS_LAST);
      return 1;
    }
    if (DeviceEndsTransfer(seen) || !AnotherTry(failed_tries)) return 0;
  }
}

}  // namespace

bool StoppedByCancel() {
  if (!CancelRequested()) return false;
  SetStatusText(kTextCancelled);
  PostUpgradeNotify(UPG_STATUS_TEXT);
  return true;
}

int SendWriteRequest(net::SOCKET s, sockaddr_in& peer, const char* file_name) {
  AgreedOptions agreed;
  return SendWriteRequest(s, peer, file_name, RequestedOptions{}, agreed);
}

int SendWriteRequest(net::SOCKET s, sockaddr_in& peer, const char* file_name, const RequestedOptions& asked,
                     AgreedOptions& agreed, DeviceSessions* sessions) {
  std::uint8_t request[TFTP_PACKET_SIZE];
  static_assert(392 + kMaxOptionBytes <= TFTP_PACKET_SIZE, "the longest request with options fits");
  const int plain_length = static_cast<int>(ComposeWriteRequest(request, file_name, UpgradeJob.szPassword));
  int length = plain_length + static_cast<int>(AppendOptions(request + plain_length, asked));
  // A device that refuses from its transfer port closes that port: every
  // repeat goes to the port the requests are meant for.
  const sockaddr_in request_to = peer;
  ReplyFilter filter = RequestPhaseFilter(request_to);
  filter.option_ack_accepts = asked.any();
  bool size_told = asked.size.has_value();
  // The request holds the password: it is wiped when the phase ends.
  struct Wipe {
    std::uint8_t* bytes;
    ~Wipe() { std::memset(bytes, 0, TFTP_PACKET_SIZE); }
  } wipe{request};
  std::int32_t tries = 0;
  for (;;) {
    if (StoppedByCancel()) return 0;  // a cancelled run sends nothing more
    if (Send(s, request, length, request_to) <= 0) {
      SetStatusText(kTextNetworkSendError);
      PostUpgradeNotify(UPG_STATUS_TEXT);
      return 0;
    }
    ++ThreadTransferStats().write_requests;
    if (sessions) sessions->RequestSent(ReplyClock::now());
    ReplySeen seen;
    const WaitEnd ended = AwaitReply(s, peer, filter, {ReplyClock::now() + AckTimeout()}, &seen);
    if (sessions && seen.device_answered) sessions->Answered(peer.sin_port, ReplyClock::now());
    if (ended == WaitEnd::Acknowledged) {
      if (seen.option_ack_length == 0) {  // a plain acknowledgement: the options were ignored
        agreed = AgreedOptions{};
        return 1;
      }
      if (const std::optional<AgreedOptions> values = ParseOptionAck(seen.option_ack, seen.option_ack_length, asked)) {
        agreed = *values;
        return 1;
      }
      // Values we never asked for: the device is told, and the try fails.
      std::uint8_t refusal[TFTP_PACKET_SIZE];
      Send(s, refusal, static_cast<int>(ComposeOptionError(refusal)), peer);
      ThreadTransferStats().option_ack_refused = true;
      SetStatusText(kTextBadOptionAck);
    } else if (filter.option_ack_accepts && seen.error_code == TFTP_ERROR_OPTION_REFUSED) {
      // The device refused the options: the plain request goes at once,
      // and its answer is the one that counts.
      std::memset(request + plain_length, 0, static_cast<std::size_t>(length - plain_length));
      length = plain_length;
      filter.option_ack_accepts = false;
      size_told = false;
      ThreadTransferStats().request_answered = false;
      ThreadTransferStats().device_error.reset();
      continue;
    }
    if (StoppedByCancel()) return 0;
    // A device told the image's size that answers "disk full" has said the
    // image does not fit before it erased anything: asking again would
    // only hear it again.
    const bool does_not_fit = size_told && seen.error_code == TFTP_ERROR_DISK_FULL;
    if (ThreadTransferStats().request_answered && (does_not_fit || !RetryRefusedRequest())) {
      // The device's own reason, without a count: there is no next try.
      ++ThreadTransferStats().retries;
      PostUpgradeNotify(UPG_STATUS_TEXT);
      return 0;
    }
    if (!AnotherTry(tries)) return 0;
  }
}

bool ImageBytesReady(net::SOCKET s, const sockaddr_in& peer, const ImageArrival* arrival, std::int32_t end) {
  if (!arrival || arrival->AwaitBytes(end)) return true;
  if (CancelRequested()) return false;  // the caller reports the stop
  // The rest of the image cannot be read: the device is told, so that it
  // drops what it has instead of waiting for blocks that never come.
  std::uint8_t error[TFTP_PACKET_SIZE];
  Send(s, error, static_cast<int>(ComposeError(error, TFTP_ERROR_NOT_DEFINED, kTextImageUnreadable)), peer);
  ThreadTransferStats().image_unreadable = true;
  ShowMessageBox(MessageId::FileReadError);
  return false;
}

int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
              const DataPhase& phase) {
  if (image_size < 0) return 1;
  if (phase.agreed.block_size == TFTP_BLOCK_SIZE && phase.agreed.window_size == 1)
    return SendLockStep(s, peer, image_size, image, phase);
  return SendWindows(s, peer, image_size, image, phase);
}

int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
              const AgreedOptions& agreed, const ImageArrival* arrival) {
  return SendImage(s, peer, image_size, image, DataPhase{agreed, arrival});
}

int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image) {
  return SendImage(s, peer, image_size, image, AgreedOptions{});
}

}  // namespace zelquist
