// SPDX-License-Identifier: MIT
#include "engine/spin_governor.h"

#include <algorithm>

namespace zelquist {

SpinGovernor::Duration SpinGovernor::Window(Duration srtt) {
  measuring_ = allowed_ && srtt > Duration::zero() && srtt < kBudget;
  const bool spin = measuring_ && (phase_ == Phase::TrialSpin || (phase_ == Phase::Stretch && spin_won_));
  window_ = spin ? 2 * srtt : Duration::zero();
  return window_;
}

void SpinGovernor::Record(Duration round_trip) {
  if (!measuring_) return;
  measuring_ = false;
  if (window_ > Duration::zero()) {
    misses_ = round_trip > window_ ? misses_ + 1 : 0;
    if (misses_ >= kMisses) {  // polling holds a core the answer needs
      Verdict(false);
      return;
    }
  }
  ++blocks_;
  if (phase_ == Phase::Stretch) {
    if (blocks_ >= stretch_) Next(Phase::TrialSleep);
    return;
  }
  if (blocks_ <= kWarmUp) return;
  (phase_ == Phase::TrialSleep ? slept_ : spun_) += std::min(round_trip, kClip);
  if (blocks_ < kWarmUp + kTrial) return;
  if (phase_ == Phase::TrialSleep) {
    Next(Phase::TrialSpin);
    return;
  }
  // Polling must win clearly, by an eighth and by kGain a block: a tie
  // costs a core for nothing, and on one core a poll gains a microsecond at
  // most while the device's side waits for the core.
  Verdict(8 * spun_ < 7 * slept_ && spun_ + kTrial * kGain <= slept_);
}

void SpinGovernor::Verdict(bool spin) {
  stretch_ = spin ? kStretch : std::min(2 * stretch_, kLongestStretch);
  spin_won_ = spin;
  Next(Phase::Stretch);
}

void SpinGovernor::Next(Phase phase) {
  phase_ = phase;
  blocks_ = 0;
  misses_ = 0;
  if (phase == Phase::TrialSleep) slept_ = spun_ = Duration::zero();
}

}  // namespace zelquist
