// SPDX-License-Identifier: MIT
// --wait-back: after an upload, whether the device restarts into its new
// image, told by its TCP service: seen away at least once, then accepting
// a connection again.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zelquist::cli {

struct WaitBackResult {
  enum class Verdict { Back, NotBack, NoRestart, Stopped };
  Verdict verdict;
  double back_after = 0;  // seconds from the start of the wait, when Back
  int signal = 0;         // the stop signal, when Stopped
};

// Tries a TCP connection to address:port about once a second (each try
// bounded to about a second, the last one made at `limit`) until the device
// is back or `limit` has passed.
// A connection accepted: its service is up; refused, unreachable or timed
// out: it is away. NotBack: it went away and did not return; NoRestart: it
// never went away. A stop signal ends the wait at once.
WaitBackResult WaitForDeviceBack(const std::string& address, int port, std::chrono::seconds limit);

// The journal's reason for a verdict that fails the attempt (not_back,
// no_restart); nullptr for Back and Stopped, which leave it an upgrade.
const char* ReasonOf(WaitBackResult::Verdict verdict);
// The journal's wait_back: back, not_back, no_restart or stopped.
const char* WaitVerdictName(WaitBackResult::Verdict verdict);

}  // namespace zelquist::cli
