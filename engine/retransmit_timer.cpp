// SPDX-License-Identifier: MIT
#include "engine/retransmit_timer.h"

#include <algorithm>

namespace zelquist {

RetransmitTimer::Duration RetransmitTimer::Computed() const {
  return std::min(std::max(kLeast, srtt_ + std::max({kFloor, 4 * rttvar_, stall_})), kCeiling);
}

void RetransmitTimer::Sample(Duration r) {
  if (srtt_ == Duration::zero()) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    // RTTVAR first, from the SRTT before this sample (beta 1/4, alpha 1/8).
    const Duration deviation = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + deviation) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  if (srtt_ == Duration::zero()) srtt_ = Duration(1);  // zero stands for "no sample yet"
  least_ = std::min(least_, r);
  stall_ -= stall_ / 160;  // halves in about 110 round trips
  unclaimed_ = Duration::zero();
  timeout_ = Computed();
}

void RetransmitTimer::BackOff() { timeout_ = std::min(2 * timeout_, kCeiling); }

void RetransmitTimer::Progressed() { timeout_ = Measured() ? Computed() : kInitial; }

void RetransmitTimer::ResentAnswered(Duration since_first, Duration since_last) {
  unclaimed_ = Duration::zero();
  // Sooner than any round trip seen by more than a scheduler's wake-up: a
  // round trip a hair shorter than the least so far (jitter on a link of
  // constant delay) must not pass for a stall as long as the whole wait.
  if (since_last + kFloor < least_) {
    Learn(since_first);
    return;
  }
  // Whichever copy it answers, it came at least `since_last` after that
  // copy went: a round trip as long, or a stall longer still. (Karn's rule
  // keeps it out of the smoothed round trip, not out of the margin.)
  Learn(since_last);
  unclaimed_ = since_first;
}

void RetransmitTimer::AnsweredTwice() {
  if (unclaimed_ > Duration::zero()) Learn(unclaimed_);
  unclaimed_ = Duration::zero();
}

void RetransmitTimer::Learn(Duration delay) {
  if (!Measured() || delay <= srtt_) return;  // nothing to measure a stall against
  // Twice the stall seen, fading fast (see Sample): a stall that comes
  // back is held for n round trips by a margin a times as long fading by
  // 1/f a round trip when n = f ln a, while every loss meanwhile waits for
  // the margin, in all about a f; for a given n that is least near a = e.
  // Twice, fading by 1/160, holds one for about 110 round trips at half
  // the cost of a quarter more fading by 1/512; and the next stall of the
  // same cause may well last longer.
  stall_ = std::max(stall_, (delay - srtt_) * 2);
  // Never shorter than the backed-off wait: the next round trip sets it.
  timeout_ = std::max(timeout_, Computed());
}

}  // namespace zelquist
