// SPDX-License-Identifier: MIT
// Whether the wait for a block's acknowledgement polls the socket without
// blocking for a moment before it sleeps.
//
// When the device answers within microseconds, waking a sleeping thread can
// take longer than the answer; but a polling thread holds a core that the
// device or a neighbour may need, and then the answer comes later. Which is
// faster depends on the host and its load, so the governor measures instead
// of guessing: a trial of blocks that sleep at once, then a trial of blocks
// that poll first; polling goes on for a stretch only when its round trips
// were clearly shorter. A polling trial or stretch ends at once after a few
// polls in a row that found nothing, and each verdict against polling makes
// the next trial wait twice as long. Above a small round trip it never polls.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelquist {

class SpinGovernor {
 public:
  using Duration = std::chrono::nanoseconds;

  // No polling when the smoothed round trip is this long or longer. On
  // loopback a sleeping client sees 5-10 us when the server runs on its core
  // and 50-70 us when each answer has to wake the other core; polling only
  // pays in the second case (about 18 us), so the budget admits it, but
  // hardly any link to another machine.
  static constexpr Duration kBudget = std::chrono::microseconds(100);
  // Blocks measured per trial, after a few that let the scheduler settle.
  static constexpr std::int32_t kWarmUp = 32;
  static constexpr std::int32_t kTrial = 256;
  // Blocks between trials: at first, and at most.
  static constexpr std::int32_t kStretch = 4096;
  static constexpr std::int32_t kLongestStretch = 1 << 20;
  // What polling must save a block, on average over its trial.
  static constexpr Duration kGain = std::chrono::microseconds(10);
  // Polls in a row that found nothing before polling stops.
  static constexpr std::int32_t kMisses = 4;
  // A round trip counts at most this much: one stall of the host must not
  // decide a trial.
  static constexpr Duration kClip = 4 * kBudget;

  explicit SpinGovernor(bool allowed) : allowed_(allowed) {}

  // How long the next wait polls before it sleeps (zero: not at all): about
  // twice the smoothed round trip while polling is on trial or has won.
  Duration Window(Duration smoothed_round_trip);
  // The round trip of the block whose wait followed the last Window().
  void Record(Duration round_trip);

 private:
  enum class Phase { TrialSleep, TrialSpin, Stretch };

  void Verdict(bool spin);
  void Next(Phase phase);

  bool allowed_;
  bool measuring_ = false;  // the last Window() was within the budget
  Duration window_{0};      // what it returned
  Phase phase_ = Phase::TrialSleep;
  std::int32_t blocks_ = 0;  // in this phase
  Duration slept_{0};        // clipped round trips of the sleeping trial
  Duration spun_{0};         // and of the polling one
  std::int32_t misses_ = 0;  // polls in a row that found nothing
  bool spin_won_ = false;
  std::int32_t stretch_ = kStretch;
};

}  // namespace zelquist
