// SPDX-License-Identifier: MIT
// --wait-back: after an upload, whether the device restarts into its new
// image, told by its TCP service: seen away at least once (a connection
// to it refused, unreachable or timed out, or the connection held across
// the upload lost), then accepting a connection again.
#pragma once

#include <chrono>
#include <string>

#include "cli/rollout/held_connection.h"

namespace zelquist::cli {

struct WaitBackResult {
  enum class Verdict { Back, BackUnproven, NotBack, NoRestart, Stopped };
  Verdict verdict;
  double back_after = 0;  // seconds from the start of the wait, when Back
  int signal = 0;         // the stop signal, when Stopped
};

// Watches `held` (opened before the upload) and tries TCP connections to
// address:port (each bounded to about a second; every second while the
// held connection can tell of a restart, five times a second otherwise;
// the last one at `limit`) until the device is back or `limit` has passed.
// A connection accepted: its service is up; refused, unreachable or timed
// out: it is away; the held connection reset or unanswered: it went away.
// Back: away, then up. NotBack: it went away and did not return.
// NoRestart: it never went away, and the held connection, still open at
// the end, proves it. BackUnproven: never seen away, but nothing held
// across the upload to prove it stayed (none could be opened, or its
// service closed it): up, its restart not seen. A stop signal ends the
// wait at once.
WaitBackResult WaitForDeviceBack(const std::string& address, int port, std::chrono::seconds limit,
                                 HeldConnection held);

// The journal's reason for a verdict that fails the attempt (not_back,
// no_restart); nullptr for the others, which leave it an upgrade.
const char* ReasonOf(WaitBackResult::Verdict verdict);
// The journal's wait_back: back, back_unproven, not_back, no_restart or
// stopped.
const char* WaitVerdictName(WaitBackResult::Verdict verdict);

}  // namespace zelquist::cli
