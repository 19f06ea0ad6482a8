// SPDX-License-Identifier: MIT
// The retransmission time-out of the adaptive data phase: the smoothed
// round-trip estimator of RFC 6298, fed only with round trips of blocks that
// were sent once (Karn's rule: the acknowledgement of a block sent twice may
// answer either send).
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
  // process (ours or the device's) for a scheduler slice or two now and
  // then, and the variance term, which fades within a few blocks, cannot
  // foresee that: with a margin of 5 ms about 1 % of the blocks of a clean
  // link went twice on a loaded host. Each loss costs the margin once, which
  // on a real link (a round trip of milliseconds) stays a small share of
  // the transfer.
  static constexpr Duration kFloor = std::chrono::milliseconds(20);
  // The try itself ends then.
  static constexpr Duration kCeiling = std::chrono::seconds(5);

  Duration Timeout() const { return timeout_; }

  // The round trip of a block acknowledged after a single send.
  void Sample(Duration round_trip);
  // The time-out passed without an acknowledgement: the block goes again
  // and the next wait is twice as long.
  void BackOff();

 private:
  Duration srtt_{0};
  Duration rttvar_{0};
  Duration timeout_{kInitial};
};

}  // namespace zelquist
