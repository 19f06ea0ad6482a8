// SPDX-License-Identifier: MIT
// The CPU the fleet's processes used: the fleet's own process, the devices'
// processes that ended (and were waited for) and those still running, so
// that the width follows what the fleet itself costs, whatever else runs
// on the machine.
#pragma once

#include <sys/types.h>

#include <span>

namespace zelquist::cli {

// The cores this process may run on (its affinity, as a container or
// taskset gives it), at least 1.
int UsableCores();

// CPU seconds (user and system) used so far by this process, its children
// that were waited for, and the running children `running` (those not yet
// waited for; one that cannot be read counts nothing). The difference of
// two calls is what the fleet used between them when every child waited
// for in between was in `running` at the first call or started after it.
double FleetCpuSeconds(std::span<const pid_t> running);

// The machine's CPU time so far, all cores summed, in clock ticks: the time
// left idle (waiting for input or output included, and spent on work of
// lower priority than ours, which gives way to it) and all of it. Both 0
// when not known.
struct MachineTimes {
  double idle = 0, total = 0;
};
MachineTimes MachineCpuTimes();

}  // namespace zelquist::cli
