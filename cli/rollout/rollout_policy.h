// SPDX-License-Identifier: MIT
// Which device of a fleet may start next: the failure budget
// (--max-failures), its pacing of the starts, and the canaries (--canary),
// apart from how devices are started and watched.
#pragma once

#include <cstddef>
#include <optional>

namespace zelquist::cli {

class RolloutPolicy {
 public:
  enum class Next {
    Start,  // the device may start now
    Wait,   // not yet: canaries are still running, or the budget holds
            // back more devices until some of those in flight end
    Never,  // no more devices start: the budget is spent or a canary failed
  };

  // The first `canary` devices of the file go first; the others start only
  // when every canary succeeded. Once max_failures devices have failed, no
  // new device starts; before that, the devices in flight are paced by what
  // the budget can still lose and what was upgraded (InFlightAllowed).
  RolloutPolicy(std::optional<int> max_failures, int canary);

  // Devices are asked for in file order.
  Next ForDevice(std::size_t index) const;
  // A device was started (it is in flight until Ended, its wait for the
  // device to come back included).
  void Started(std::size_t index);
  void Ended(std::size_t index, bool succeeded);
  // A device settled without being started (skipped, a dry run's verdict,
  // a rollback refused): it counts for the canaries and the budget as its
  // outcome says, but earns no room, since nothing was sent to it.
  void Decided(std::size_t index, bool succeeded);
  // Why no more devices start, for their status; nullptr while they may.
  const char* WhyNotStarted() const;
  // The same as a reason: canary_failed or failure_budget; nullptr while
  // they may.
  const char* ReasonNotStarted() const;

 private:
  std::optional<int> max_failures_;
  std::size_t canary_;
  int failures_ = 0;
  int upgraded_ = 0;   // started by this run and succeeded
  int in_flight_ = 0;  // started and not yet ended
  std::size_t canaries_succeeded_ = 0;
  bool canary_failed_ = false;
};

}  // namespace zelquist::cli
