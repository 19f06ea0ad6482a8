// SPDX-License-Identifier: MIT
#include "engine/retransmit_timer.h"

#include <algorithm>

namespace zelquist {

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
  timeout_ = std::min(srtt_ + std::max(kFloor, 4 * rttvar_), kCeiling);
}

void RetransmitTimer::BackOff() { timeout_ = std::min(2 * timeout_, kCeiling); }

}  // namespace zelquist
