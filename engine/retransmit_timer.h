// SPDX-License-Identifier: MIT
// The retransmission time-out of the adaptive data phase: the smoothed
// round-trip estimator of RFC 6298, fed only with round trips of blocks that
// were sent once (Karn's rule: the acknowledgement of a block sent twice may
// answer either send), and a margin for stalls that learns from the re-sends
// that were not needed.
#pragma once

#include <chrono>

namespace zelquist {

class RetransmitTimer {
 public:
  using Duration = std::chrono::nanoseconds;

  // Before the first round trip: long enough for a device that takes its
  // time over the first block, far below the 5-second try.
  static constexpr Duration kInitial = std::chrono::milliseconds(300);
  // The least margin of the time-out over the smoothed round trip (the
  // G of RFC 6298), so also the shortest time-out. A busy host stalls a
  // process (the device's, or a relay's on the way) for a few scheduler
  // slices now and then, and nothing in a device's own round trips
  // foresees when: with a margin of 20 ms, fleets of 64 devices behind
  // relays of 5 and 20 ms on a loaded 2-core host sent 0.22 % and 0.43 % of
  // the blocks of clean links twice (single runs up to 1.3 %); with 40 ms,
  // 0.07 % and 0.18 % (single runs up to 0.6 %). Estimators that adapt
  // the margin (a multiple of the deviation, a slowly fading peak, doubling
  // after each re-send), replayed on the round trips of such runs, needed a
  // longer mean time-out for the same share. Each loss costs the margin once: at 1 % loss each way a
  // transfer takes 1.2 times its lossless time at 5 ms round trip, 3 times
  // at 0.5 ms.
  static constexpr Duration kFloor = std::chrono::milliseconds(40);
  // The try itself ends then.
  static constexpr Duration kCeiling = std::chrono::seconds(5);

  Duration Timeout() const { return timeout_; }

  // The round trip of a block acknowledged after a single send.
  void Sample(Duration round_trip);
  // The time-out passed without an acknowledgement: the block goes again
  // and the next wait is twice as long.
  void BackOff();
  // The acknowledgement of a block sent more than once came `since_first`
  // after its first send and `since_last` after its last. Sooner after the
  // last send than any round trip seen, it cannot answer that copy: the
  // first copy went through and its answer was late by a stall, which the
  // margin learns. Otherwise it is kept until the next block shows which
  // copy it answered (see AnsweredTwice).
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
  // device (load, a flash erase) lasts far longer than RTTVAR's memory.
  Duration stall_{0};
  // The first answer's delay after the last re-sent block, until the next
  // block shows whether the device got both copies.
  Duration unclaimed_{0};
  Duration timeout_{kInitial};
};

}  // namespace zelquist
