// SPDX-License-Identifier: MIT
#include "engine/windowed_send.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/cancel_signal.h"
#include "engine/message_box.h"
#include "engine/reply_wait.h"
#include "engine/retransmit_policy.h"
#include "engine/retransmit_timer.h"
#include "engine/tftp_client.h"
#include "engine/texts.h"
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

RequestedOptions FitWindowToSocket(net::SOCKET s, RequestedOptions asked) {
  if (asked.window_size <= 1) return asked;
  const std::uint32_t block_size = asked.block_size ? asked.block_size : TFTP_BLOCK_SIZE;
  const std::size_t wanted = std::min<std::size_t>(BufferForWindow(block_size, asked.window_size), INT_MAX);
  // The receive buffer takes the acknowledgements, one per block at most.
  const std::size_t acks = std::min<std::size_t>(BufferForWindow(TFTP_HEADER_SIZE, asked.window_size), INT_MAX);
  const int held = net::RaiseBuffers(s, static_cast<int>(wanted), static_cast<int>(acks));
  const std::uint32_t fits = WindowThatFits(block_size, static_cast<std::size_t>(std::max(held, 0)));
  if (fits >= asked.window_size) return asked;
  char text[STATUS_SIZE];
  if (std::snprintf(text, sizeof text, kWindowCutFormat, asked.window_size, fits, block_size) < 0) text[0] = '\0';
  SetStatusText(text);
  PostUpgradeNotify(UPG_STATUS_TEXT);
  asked.window_size = fits;
  return asked;
}

namespace {

// How many blocks go per round: the agreed window while rounds come back
// whole, smaller after a round lost its tail, as congestion control does.
// A gap the receiver reports (a block lost on a link, or blocks that came
// out of order) is repaired at once and changes nothing: under reordering
// every round shows one. A round that only the time-out ends lost its
// tail, as a burst larger than a queue on the way does every time: it
// halves the size, and the size below the one that lost becomes a ceiling.
// Each clean round gives one block back up to the ceiling, and one more
// past it only after kProbeAfter clean rounds at it. Behind a queue that
// holds 3 datagrams of 64 KiB (a relay's default receive buffer), 16 MiB
// in windows of 8 blocks of 65464 bytes at 20 ms took 6.5 s growing back
// one block per clean round without a ceiling, 3.6 s with it; lock-step
// 5.3 s, a fixed window of 3 blocks 1.8 s. Never above the agreed window
// nor below one block.
class RoundSize {
 public:
  static constexpr std::uint32_t kProbeAfter = 16;

  explicit RoundSize(std::uint32_t agreed) : agreed_(agreed), size_(agreed), ceiling_(agreed) {}
  // The blocks of the next round: below the agreed window, one datagram
  // of the round is the copy of its last block (see SendWindows).
  std::uint32_t Blocks() const { return size_ < agreed_ ? std::max<std::uint32_t>(size_ - 1, 1) : size_; }
  void Clean() {
    if (size_ < ceiling_) {
      ++size_;
    } else if (size_ < agreed_ && ++clean_at_ceiling_ >= kProbeAfter) {
      ceiling_ = ++size_;
      clean_at_ceiling_ = 0;
    }
  }
  void TimedOut() {
    ceiling_ = std::max<std::uint32_t>(size_ - 1, 1);
    size_ = std::max<std::uint32_t>(size_ / 2, 1);
    clean_at_ceiling_ = 0;
  }

 private:
  std::uint32_t agreed_;
  std::uint32_t size_;
  std::uint32_t ceiling_;
  std::uint32_t clean_at_ceiling_ = 0;
};

}  // namespace

int SendWindows(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
                const DataPhase& phase) {
  const AgreedOptions& agreed = phase.agreed;
  const bool adaptive = AdaptiveRetransmit();  // read once, as the lock-step phase does
  RetransmitTimer timer;
  BlockMaker blocks(image, image_size, agreed.block_size);
  RoundSize round_size(agreed.window_size);
  const std::uint32_t last_block = blocks.LastBlock();
  std::uint32_t first = 1;  // the first block not yet acknowledged
  // The highest block sent when a loss was last answered by sending again:
  // acknowledgements of blocks up to it may answer copies sent before that
  // (a receiver answers each block out of order), so they show no new loss.
  std::uint32_t recovered_through = 0;
  // The highest block sent: the receiver may take blocks of a round before
  // from copies still on the way, so its acknowledgement may go beyond the
  // round's end.
  std::uint32_t sent_through = 0;
  // The quickest round answered whole: an acknowledgement of the block
  // before a round that comes twice as long after the round's first block
  // went cannot have been sent before that block arrived.
  ReplyClock::duration quickest = ReplyClock::duration::max();
  // The new block the last time-out's repair carried (see there), and when
  // it went with its copy.
  std::uint32_t news_block = 0;
  ReplyClock::time_point news_at;
  bool news_once = false;  // and has not gone again since
  std::int32_t next_percentage = 1;
  std::int32_t failed_tries = 0;
  bool try_running = false;
  ReplyClock::time_point try_start;
  for (;;) {
    const std::uint32_t end = std::min(first + round_size.Blocks() - 1, last_block);
    if (!ImageBytesReady(s, peer, phase.arrival, static_cast<std::int32_t>(blocks.BytesThrough(end)))) return 0;
    const ReplyClock::time_point first_send = ReplyClock::now();
    // A try lasts AckTimeout() from its first send however many rounds it
    // sends again without progress.
    if (!try_running) try_start = first_send;
    try_running = true;
    for (std::uint32_t b = first; b <= end; ++b) {
      news_once = news_once && b != news_block;
      const int length = blocks.Make(b);
      if (Send(s, blocks.Packet(), length, peer) <= 0) {
        ShowMessageBox(MessageId::SendtoError);
        return 0;
      }
    }
    // The round's last block never went before: its acknowledgement
    // answers this send (Karn's rule), however many of the blocks before
    // it go again.
    const bool fresh = end > sent_through;
    sent_through = std::max(sent_through, end);
    // A block sent within the try beside the round's own sends: one the
    // network refuses counts as lost on the way, and the try goes on to its
    // deadline. True when it went.
    auto send_within_try = [&](std::uint32_t b) {
      news_once = news_once && b != news_block;
      const int length = blocks.Make(b);
      const bool sent = net::sendto(s, blocks.Packet(), length, peer) > 0;
      if (sent) ++ThreadTransferStats().packets_sent;
      return sent;
    };
    auto send_again = [&](std::uint32_t b) {
      if (send_within_try(b)) ++ThreadTransferStats().retransmissions;
    };
    // A round shorter than the agreed window is not acknowledged by the
    // receiver's count: its last block goes twice, and the copy, out of
    // order, is answered at once.
    if (end - first + 1 < agreed.window_size && end != last_block) send_within_try(end);
    // Any acknowledgement from the block before the round to the highest
    // block sent counts; the block before says none of the round was taken.
    const auto before = static_cast<std::uint16_t>(first - 1);
    ReplyFilter filter = DataPhaseFilter(peer, before, phase.sessions);
    auto accept_through_sent = [&] {
      filter.window = static_cast<std::uint16_t>(std::min<std::uint32_t>(sent_through - first + 2, 0xFFFF));
    };
    accept_through_sent();
    WaitPlan plan{try_start + AckTimeout()};
    ReplyClock::time_point last_send = first_send;
    bool resent = false;
    ReplySeen seen;
    WaitEnd ended;
    std::uint32_t acked = 0;
    // An answer up to the block just before a repair's new block, held
    // while that block's own answer, a moment behind, may still come.
    std::optional<std::uint32_t> held;
    ReplyClock::time_point hold_until;
    for (;;) {
      if (adaptive) plan.resend_at = last_send + timer.Timeout();
      if (held) plan.resend_at = std::min(plan.resend_at, hold_until);
      seen = ReplySeen{};
      ended = AwaitReply(s, peer, filter, plan, &seen);
      if (held && (ended == WaitEnd::ResendDue && ReplyClock::now() >= hold_until)) {
        ended = WaitEnd::Acknowledged;
        acked = *held;
        break;
      }
      if (ended == WaitEnd::Acknowledged) {
        acked = first - 1 + static_cast<std::uint16_t>(seen.acked_block - before);
        if (held) {
          if (acked <= *held) continue;
          break;
        }
        // The receiver took nothing of this round (its first block was
        // lost): sent again at once, unless the acknowledgement may answer
        // a copy sent before.
        // (Several acknowledgements of one block are no sign that a copy
        // was answered twice here: a receiver answers each block out of
        // order.)
        const bool quick = quickest != ReplyClock::duration::max();
        const bool after_first_arrived = quick && ReplyClock::now() - last_send >= 2 * quickest;
        if (acked + 1 == first && (first == 1 || (first - 1 <= recovered_through && !after_first_arrived))) continue;
        // Short of the round's end, sooner than half the quickest round
        // after its first block went: no report of a gap in this round,
        // only a late answer to copies sent before (a repair's), which the
        // round's own answer will cover. Taken for a gap, it would send
        // blocks still on their way, whose copies draw late answers again.
        if (acked < end && quick && ReplyClock::now() - first_send < quickest / 2) continue;
        // An answer up to just before the new block a repair carried: a
        // receiver that holds that block answers its copy a moment later.
        // Waiting for that answer (until half a round after it is due)
        // spares the next round sending it again, which a receiver that
        // answers one copy at a time would leave unanswered until the
        // round's time-out.
        if (acked + 1 == news_block && quick && ReplyClock::now() - news_at < 2 * quickest) {
          const auto until = std::min(news_at + quickest + quickest / 2, plan.deadline - std::chrono::milliseconds(1));
          if (until > ReplyClock::now()) {
            held = acked;
            hold_until = until;
            continue;
          }
        }
        break;
      }
      if (ended != WaitEnd::ResendDue) break;
      if (CancelRequested()) {
        ended = WaitEnd::Failed;
        break;
      }
      // The receiver acknowledges only on its own time-out when the tail of
      // a round is lost: the round goes again from the first block not
      // acknowledged, at the smaller size, whose copies it answers at once
      // with what it holds (the last one twice when short of the window).
      // Timed from before its first block, as the first send is.
      round_size.TimedOut();
      const std::uint32_t again = std::min(end, first + round_size.Blocks() - 1);
      last_send = ReplyClock::now();
      for (std::uint32_t b = first; b <= again; ++b) send_again(b);
      // A receiver that holds every block sent (its answer was lost) may
      // answer only one copy of what it holds until a block comes in order,
      // and put its own time-out off with each copy: once that one answer
      // is lost too, copies alone never draw another. So the repair also
      // carries the next block never sent, when its bytes are in memory:
      // in order for such a receiver, and its copy is answered. To any
      // other it is simply the next block, sent early: at most one beyond
      // the agreed window from the first block not acknowledged (a receiver
      // that took a whole window and whose acknowledgement was lost waits
      // for just that block), never in lock-step, whose receiver takes
      // only the block it waits for.
      const std::uint32_t news = sent_through + 1;
      if (agreed.window_size > 1 && news - first <= agreed.window_size && news <= last_block &&
          (!phase.arrival || phase.arrival->Holds(static_cast<std::int32_t>(blocks.BytesThrough(news))))) {
        send_within_try(news);
        if (news != last_block) send_again(news);  // its copy, at the same instant
        sent_through = news_block = news;
        news_at = last_send;
        news_once = true;
        accept_through_sent();
      } else if (again - first + 1 < agreed.window_size && again != last_block) {
        send_again(again);
      }
      recovered_through = std::max(recovered_through, end);
      resent = true;
      timer.BackOff();
    }
    if (ended == WaitEnd::Acknowledged) {
      // Karn's rule: only a round whose last block was sent once, answered
      // for that block, times the round trip; one sent again may still show
      // the re-send was not needed.
      if (adaptive && failed_tries == 0 && acked == end && fresh) {
        const ReplyClock::time_point now = ReplyClock::now();
        if (resent)
          timer.ResentAnswered(now - first_send, now - last_send);
        else
          timer.Sample(now - first_send);
      } else if (acked == news_block &&
                 (news_once || (!timer.Measured() && ReplyClock::now() - news_at < RetransmitTimer::kInitial))) {
        // The new block a repair carried went with its copy at the same
        // instant, never before: its acknowledgement times the round trip.
        // Without it, rounds that each follow a repair would leave the
        // time-out backed off, or at its first guess, for good. Sent again
        // since, it still bounds the round trip from above, which will do
        // for a first measure below the first guess.
        const ReplyClock::duration round_trip = ReplyClock::now() - news_at;
        if (adaptive && failed_tries == 0) timer.Sample(round_trip);
        quickest = std::min(quickest, round_trip);
      }
      if (acked == end && fresh && !resent) quickest = std::min(quickest, ReplyClock::now() - first_send);
      if (acked >= end && !resent) round_size.Clean();
      // A gap: the receiver holds up to `acked`; what it dropped after goes
      // again at once.
      if (acked < end) recovered_through = std::max(recovered_through, end);
      if (acked + 1 == first) continue;  // nothing taken: the same try goes on
      BlockTaken(failed_tries);
      timer.Progressed();
      try_running = false;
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
    try_running = false;
    if (DeviceEndsTransfer(seen) || !AnotherTry(failed_tries)) return 0;
  }
}

}  // namespace zelquist
