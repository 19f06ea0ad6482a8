// SPDX-License-Identifier: MIT
// One TCP connection attempt to a device's service, over by a deadline and
// cut short by a stop signal: what --wait-back's probes and the connection
// it holds across the upload both make.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>

namespace zelquist::cli {

using Clock = std::chrono::steady_clock;

// The device's service: address (dotted IPv4) and port.
sockaddr_in ServiceAddress(const std::string& address, int port);

// Milliseconds from now until `when`, for poll; 0 once it has passed.
int MillisecondsUntil(Clock::time_point when);

// Connects a non-blocking TCP socket to `to` and waits until the device
// accepts, refuses, `until` passes, or a stop signal is pending (it is left
// to be taken). The connected socket, or -1 with why in error: connect's
// errno, ETIMEDOUT, or ECANCELED for the stop signal.
int ConnectBefore(const sockaddr_in& to, Clock::time_point until, int& error);

}  // namespace zelquist::cli
