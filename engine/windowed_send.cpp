// SPDX-License-Identifier: MIT
#include "engine/windowed_send.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cancel_signal.h"
#include "engine/message_box.h"
#include "engine/reply_wait.h"
#include "engine/retransmit_policy.h"
#include "engine/retransmit_timer.h"
#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/transfer_stats.h"
#include "engine/transfer_steps.h"
#include "engine/upgrade_job.h"

namespace zelquist {

namespace {

// Builds DATA packets of one agreed size from the image, one at a time:
// a re-sent block is built again from the same bytes.
class BlockMaker {
 public:
  BlockMaker(const std::uint8_t* image, std::int32_t size, std::uint32_t block_size)
      : image_(image), size_(size), block_size_(block_size), packet_(TFTP_HEADER_SIZE + block_size) {}

  // The counter of the last block: it is shorter than a whole one (empty
  // when the image fills whole blocks), as RFC 1350 ends a transfer.
  std::uint32_t LastBlock() const { return static_cast<std::uint32_t>(size_ / block_size_) + 1; }

  // The packet of block `counter` (from 1); returns its length.
  int Make(std::uint32_t counter) {
    ComposeDataHeader(packet_.data(), counter);
    const std::int64_t offset = static_cast<std::int64_t>(counter - 1) * block_size_;
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(block_size_, size_ - offset));
    if (chunk) std::memcpy(packet_.data() + TFTP_HEADER_SIZE, image_ + offset, chunk);
    return static_cast<int>(TFTP_HEADER_SIZE + chunk);
  }
  const std::uint8_t* Packet() const { return packet_.data(); }

  // The image bytes in blocks 1 to `counter`.
  std::int64_t BytesThrough(std::uint32_t counter) const {
    return std::min<std::int64_t>(static_cast<std::int64_t>(counter) * block_size_, size_);
  }

 private:
  const std::uint8_t* image_;
  std::int32_t size_;
  std::uint32_t block_size_;
  std::vector<std::uint8_t> packet_;
};

}  // namespace

int SendWindows(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
                const DataPhase& phase) {
  const AgreedOptions& agreed = phase.agreed;
  const bool adaptive = AdaptiveRetransmit();  // read once, as the lock-step phase does
  RetransmitTimer timer;
  BlockMaker blocks(image, image_size, agreed.block_size);
  const std::uint32_t last_block = blocks.LastBlock();
  std::uint32_t first = 1;  // the first block not yet acknowledged
  std::int32_t next_percentage = 1;
  std::int32_t failed_tries = 0;
  for (;;) {
    const std::uint32_t end = std::min(first + agreed.window_size - 1, last_block);
    if (!ImageBytesReady(s, peer, phase.arrival, static_cast<std::int32_t>(blocks.BytesThrough(end)))) return 0;
    const ReplyClock::time_point first_send = ReplyClock::now();
    for (std::uint32_t b = first; b <= end; ++b) {
      const int length = blocks.Make(b);
      if (Send(s, blocks.Packet(), length, peer) <= 0) {
        ShowMessageBox(MessageId::SendtoError);
        return 0;
      }
    }
    ReplyFilter filter = DataPhaseFilter(peer, static_cast<std::uint16_t>(first), phase.sessions);
    filter.window = static_cast<std::uint16_t>(end - first + 1);
    WaitPlan plan{first_send + AckTimeout()};
    ReplyClock::time_point last_send = first_send;
    bool resent = false;
    ReplySeen seen;
    WaitEnd ended;
    for (;;) {
      if (adaptive) plan.resend_at = last_send + timer.Timeout();
      ended = AwaitReply(s, peer, filter, plan, &seen);
      if (seen.acks_of_block_before > 0) timer.AnsweredTwice();
      seen.acks_of_block_before = 0;
      if (ended != WaitEnd::ResendDue) break;
      if (CancelRequested()) {
        ended = WaitEnd::Failed;
        break;
      }
      // Again from the first block not acknowledged. A re-send the network
      // refuses counts as lost on the way; the try goes on to its deadline.
      // Timed from before its first block, as the first send is.
      last_send = ReplyClock::now();
      for (std::uint32_t b = first; b <= end; ++b) {
        const int length = blocks.Make(b);
        if (net::sendto(s, blocks.Packet(), length, peer) > 0) {
          ++ThreadTransferStats().packets_sent;
          ++ThreadTransferStats().retransmissions;
        }
      }
      resent = true;
      timer.BackOff();
    }
    if (ended == WaitEnd::Acknowledged) {
      const std::uint32_t acked = first + static_cast<std::uint16_t>(seen.acked_block - static_cast<std::uint16_t>(first));
      // Karn's rule: only a window sent once, acknowledged whole, times the
      // round trip; one sent again may still show the re-send was not needed.
      if (adaptive && failed_tries == 0 && acked == end) {
        const ReplyClock::time_point now = ReplyClock::now();
        if (resent)
          timer.ResentAnswered(now - first_send, now - last_send);
        else
          timer.Sample(now - first_send);
      }
      BlockTaken(failed_tries);
      const std::int64_t done = blocks.BytesThrough(acked);
      ThreadTransferStats().bytes_acked = done;
      if (acked == last_block) {
        PostProgress(phase.quiet_progress, UPG_PROGRESS_LAST);
        return 1;
      }
      const std::int64_t percentage = image_size == 0 ? 0 : done * 100 / image_size;
      for (; next_percentage <= percentage && next_percentage < 100; ++next_percentage)
        PostProgress(phase.quiet_progress, static_cast<std::uint32_t>(next_percentage));
      first = acked + 1;
      continue;
    }
    if (DeviceEndsTransfer(seen) || !AnotherTry(failed_tries)) return 0;
  }
}

}  // namespace zelquist
