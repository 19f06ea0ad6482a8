// SPDX-License-Identifier: MIT
// The retransmission time-out of the adaptive data phase: the smoothed
// round-trip estimator of RFC 6298, fed only with round trips of blocks that
// were sent once (Karn's rule: the acknowledgement of a block sent twice may
// answer either send), and a margin for stalls that learns from the re-sends
// that were not needed.
//
// The rule: time-out = max(1 ms, SRTT + max(0.5 ms, 4 RTTVAR, stall)).
// A lost block or acknowledgement costs the margin once; a re-send that
// was not needed costs one datagram. So the margin is only what the link
// shows it needs: its variation, and twice the pauses that answers to
// re-sent blocks revealed, halving about every 110 round trips; the
// constant part is a scheduler's wake-up. How it was chosen (4 MiB, 1 %
// lost each way, time against the same link without loss; blocks re-sent
// on clean links; README has the table beside the peers):
// - A constant margin of 40 ms (the rule before): 8.9-10.5x at 0.1 ms
//   round trip and 2.8-2.9x at 0.5 ms in virtual time, 5-35x at 0 and
//   0.1 ms through a relay. Constant 2 ms: 1.8-2.2x at 0.1 ms on the
//   relay; 1 ms: 1.2-1.4x there, but 3.3-4.5x on loopback, where a wait
//   rounded up to whole milliseconds makes it 2 ms. Hence 0.5 ms under a
//   least time-out of 1 ms: medians 1.76x at loopback, 1.37x at 0.1 ms,
//   1.04x at 0.5 ms, 1.0-1.55x at 1-20 ms (a host loaded to 10-110 by
//   other work spreads single runs at 0-0.1 ms over 1.2-5x); in virtual
//   time 1.19-1.23x at 0.1 ms, 1.05x at 0.5 ms.
// - Needless re-sends on clean links: 0.02-0.44 % for one device from 0
//   to 20 ms, 0.49 % and 0.43 % for 64 devices at once at 5 and 20 ms
//   (the 40 ms margin: 0-0.49 % and 0-0.21 %). The relay at loopback
//   showed round trips of 1-3 ms every 20 or so blocks: learnt only when
//   an answer came sooner after the re-send than a round trip, they sent
//   4 % of the blocks twice; learnt from every answer to a re-sent block
//   (at least the wait after its last copy), 0.02-0.3 %.
// - The learnt pause fades per round trip, not per second: both the
//   budget (a share of blocks) and a loss's cost (per block) count blocks.
//   Faded by time, a pause seen once on a LAN would stretch every loss for
//   thousands of blocks, and one on a slow link be forgotten in a few
//   dozen. Twice the pause halving in 110 round trips holds one that comes
//   back within about 110 blocks (a flash erased sector by sector): in
//   virtual time a device pausing 30 ms every 128 blocks at 0.5 ms gets
//   0.78 % of the blocks twice, against 1.04 % when a quarter more halves
//   in 180 round trips (the fade before), at half the cost to the losses
//   meanwhile of a quarter more held as long.
#pragma once

#include <chrono>

namespace zelquist {

class RetransmitTimer {
 public:
  using Duration = std::chrono::nanoseconds;

  // Before the first round trip: long enough for a device that takes its
  // time over the first block, far below the 5-second try.
  static constexpr Duration kInitial = std::chrono::milliseconds(300);
  // The least margin of the time-out over the smoothed round trip (the G
  // of RFC 6298). Above it the margin follows the link: four times the
  // round trip's variation, or the longest stall a needless re-send showed
  // (see stall_). A loss costs the margin once, a needless re-send one
  // datagram, so the margin is as small as the link allows: enough for a
  // scheduler's wake-up, no more.
  static constexpr Duration kFloor = std::chrono::microseconds(500);
  // The shortest time-out: reply waits count whole milliseconds, so a
  // shorter one would wait a millisecond all the same, and one just above
  // it two.
  static constexpr Duration kLeast = std::chrono::milliseconds(1);
  // The try itself ends then.
  static constexpr Duration kCeiling = std::chrono::seconds(5);

  Duration Timeout() const { return timeout_; }
  // Whether any round trip was timed yet.
  bool Measured() const { return srtt_ != Duration::zero(); }

  // The round trip of a block acknowledged after a single send.
  void Sample(Duration round_trip);
  // The time-out passed without an acknowledgement: the block goes again
  // and the next wait is twice as long.
  void BackOff();
  // Blocks never acknowledged before were: the back-off ends, though no
  // round trip could be timed (every block of the answer went more than
  // once, as in windows that each lose their tail).
  void Progressed();
  // The acknowledgement of a block sent more than once came `since_first`
  // after its first send and `since_last` after its last. Sooner after the
  // last send than any round trip seen (by more than kFloor, which jitter
  // takes), it cannot answer that copy: the
  // first copy went through and its answer was late by a stall, which the
  // margin learns. Otherwise the margin learns at once what it shows for
  // sure, `since_last`, and the rest is kept until the next block shows
  // which copy it answered (see AnsweredTwice).
  void ResentAnswered(Duration since_first, Duration since_last);
  // The device acknowledged the block last answered after a re-send once
  // more: both copies reached it, so the first answer was the first
  // copy's, late by a stall, which the margin learns.
  void AnsweredTwice();

 private:
  void Learn(Duration delay);
  Duration Computed() const;

  Duration srtt_{0};
  Duration rttvar_{0};
  Duration least_ = Duration::max();  // the least round trip seen
  // The longest stall a needless re-send showed: the margin keeps it,
  // fading over a few hundred round trips, since what stalls a host or a
  // device (load, a flash erase) comes back far beyond RTTVAR's memory.
  Duration stall_{0};
  // The first answer's delay after the last re-sent block, until the next
  // block shows whether the device got both copies.
  Duration unclaimed_{0};
  Duration timeout_{kInitial};
};

}  // namespace zelquist
