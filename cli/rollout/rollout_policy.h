// SPDX-License-Identifier: MIT
// Which device of a fleet may start next: the failure budget
// (--max-failures) and the canaries (--canary), apart from how devices are
// started and watched.
#pragma once

#include <cstddef>
#include <optional>

namespace zelquist::cli {

class RolloutPolicy {
 public:
  enum class Next {
    Start,  // the device may start now
    Wait,   // not yet: canaries are still running
    Never,  // no more devices start: the budget is spent or a canary failed
  };

  // The first `canary` devices of the file go first; the others start only
  // when every canary succeeded. Once max_failures devices have failed, no
  // new device starts.
  RolloutPolicy(std::optional<int> max_failures, int canary);

  // Devices are asked for in file order.
  Next ForDevice(std::size_t index) const;
  void Ended(std::size_t index, bool succeeded);
  // Why no more devices start, for their status; nullptr while they may.
  const char* WhyNotStarted() const;
  // The same as a reason: canary_failed or failure_budget; nullptr while
  // they may.
  const char* ReasonNotStarted() const;

 private:
  std::optional<int> max_failures_;
  std::size_t canary_;
  int failures_ = 0;
  std::size_t canaries_succeeded_ = 0;
  bool canary_failed_ = false;
};

}  // namespace zelquist::cli
