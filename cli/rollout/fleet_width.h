// SPDX-License-Identifier: MIT
// How many devices of a fleet run at once when --jobs is not given: the
// width follows what the fleet meets. A device behind a far link spends
// nearly all its time waiting for the device's answers, so the width that
// fills the machine depends on the links: hundreds of devices on a link of
// 20 ms round trip use less CPU than a few dozen on a LAN. The fleet starts
// narrow and widens while its processes leave CPU unused and the machine
// has cores left idle, up to what the descriptors, memory and process
// limits allow; once the cores are busy, with its own processes or with
// other work (the devices' side of a test bench, a neighbour), more
// devices would only share them and switch among more processes, so it
// widens no further. It never narrows below the devices running: a device once
// started runs to its end. The failure budget and the canaries bound the
// devices in flight apart from this (RolloutPolicy); --jobs, when given,
// is the width, fixed.
#pragma once

namespace zelquist::cli {

// What the fleet's process saw over the last look's interval.
struct WidthLook {
  int width;         // the width until now
  int running;       // devices running at the look
  bool width_holds;  // a device waits that only the width keeps from starting
  double cpu_share;  // the CPU of the fleet's processes over the interval, as a share of all the cores
  double idle_share; // the machine's cores left idle (or to work of lower priority) over the interval
  int limit;         // the widest that descriptors, memory and processes allow
};

// The CPU share up to which the fleet widens: above it the cores are busy
// enough that another device mostly shares them.
inline constexpr double kBusyShare = 0.85;
// The idle share of the machine's cores below which the fleet widens no
// further: less than that, and a device that wakes waits for a core.
inline constexpr double kLeastIdle = 0.15;
// The widest step of one look: the devices just started have run for part
// of the interval only, so their CPU shows in full only at the next look.
inline constexpr double kMostGrowth = 2.0;
// Seconds between looks: many round trips of a far link (so the CPU share
// is that of devices well under way), few against a whole upload.
inline constexpr double kLookSeconds = 1.0;

// The width to start with on `cores` cores: enough that a fast link keeps
// the cores busy from the start (a device on a LAN uses a few percent of a
// core), few enough that the first look sees what the devices cost.
int FirstWidth(int cores, int limit);

// The width from now on: wider by the CPU left unused (at most
// kMostGrowth times, at least one more device) while only the width keeps
// devices waiting, the fleet's processes use less than kBusyShare of the
// cores and the machine leaves at least kLeastIdle of them idle; else
// unchanged. Never above limit (nor below 1).
int NextWidth(const WidthLook& look);

}  // namespace zelquist::cli
