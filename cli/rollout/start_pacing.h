// SPDX-License-Identifier: MIT
// How fast a fleet with a failure budget widens: the devices in flight are
// bounded by what the budget can still lose, and each device upgraded earns
// room for more, so a bad image is caught by the first few devices however
// wide the run, and a good one soon runs at the full width.
#pragma once

#include <cstdint>

namespace zelquist::cli {

// The devices that may be in flight at once (started, not yet ended, a
// wait for the device to come back included) under a budget of
// max_failures, when `failed` devices have failed and `upgraded` were
// upgraded by this run: the failures still allowed, plus one for every
// device upgraded; never below 0.
//
// A device starts only while in flight < this, that is while
// failed + in flight < max_failures + upgraded; an end that fails keeps
// that sum and one that succeeds lowers it, so at every moment
//   failed + in flight <= max_failures + upgraded.
// When no device succeeds (a bad image, a wrong password) at most
// max_failures devices are ever sent a write request, whatever the width.
// Each device upgraded lets two more start (its place and one more): a good
// fleet's width doubles with each round of upgrades, as TCP's slow start
// does, until --jobs caps it.
std::int64_t InFlightAllowed(int max_failures, int failed, int upgraded);

}  // namespace zelquist::cli
