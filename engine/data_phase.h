// SPDX-License-Identifier: MIT
// What one data phase runs with, beyond the image and the device's address.
#pragma once

#include "engine/device_sessions.h"
#include "engine/image_arrival.h"
#include "engine/transfer_options.h"

namespace zelquist {

struct DataPhase {
  AgreedOptions agreed;
  const ImageArrival* arrival = nullptr;
  // Datagrams that are not the transfer's go here (a new session of the
  // device is kept for later, strangers are told ERROR 5).
  DeviceSessions* sessions = nullptr;
  // A late session's transfer: the bar moves, the status line keeps the
  // text that says what happens; the first transfer already posted 100.
  bool quiet_progress = false;
};

}  // namespace zelquist
