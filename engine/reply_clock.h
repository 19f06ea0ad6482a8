// SPDX-License-Identifier: MIT
// The clock of reply waits and re-sends: the steady clock, or the installed
// network's own (a simulated network runs in virtual time). A distinct type,
// so no deadline can be mixed up with a reading of another clock.
#pragma once

#include <chrono>

namespace zelquist {

struct ReplyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ReplyClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

}  // namespace zelquist
