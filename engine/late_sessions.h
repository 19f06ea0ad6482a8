// SPDX-License-Identifier: MIT
// What follows a transfer when the write request went out more than once:
// a copy of the request may open a session of its own on the device, which
// empties the stored image, possibly after the image was written whole. So
// the client keeps its port and listens for as long as such a session
// could still start, and sends the whole image again to each one that
// does; the upgrade holds only once the last session the device opened has
// acknowledged the last block.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "engine/device_sessions.h"
#include "engine/image_arrival.h"
#include "engine/transfer_options.h"
#include "engine/udp_socket.h"

namespace zelquist {

enum class LateSessionsEnd {
  AllServed,      // no session can still open, and every one that did got the image
  SessionFailed,  // a late session could not be given the whole image
  Cancelled,      // a stop came meanwhile (the cancel text is posted)
};

// Right after the first session acknowledged the last block. Sessions the
// transfer already saw open are served first; then, while a request is
// unanswered, the socket is listened on until sessions.ListenUntil. The
// status line says what happens (the listening and each new session);
// a late session's progress moves the bar only.
LateSessionsEnd ServeLateSessions(net::SOCKET s, std::int32_t image_size, const std::uint8_t* image,
                                  const RequestedOptions& asked, const ImageArrival* arrival,
                                  DeviceSessions& sessions);

}  // namespace zelquist
