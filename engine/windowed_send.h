// SPDX-License-Identifier: MIT
// The data phase with what the device agreed to in its option
// acknowledgement: blocks of any size, and windows of several blocks per
// acknowledgement (RFC 7440).
#pragma once

#include <cstdint>

#include "engine/data_phase.h"
#include "engine/udp_socket.h"

namespace zelquist {

// Sends the image (image_size 0 or more) in windows of agreed.window_size
// blocks of agreed.block_size bytes (phase.agreed). Only the device's
// transfer address may answer, and only an acknowledgement of a block in
// the window just sent counts: it moves the window on past that block. A
// try without such an acknowledgement ends as a lock-step try does (retry
// text, N tries); with the adaptive phase on, the window is sent again from
// its first block each time the retransmission time-out passes within the
// try. Progress is posted for every percentage the acknowledged bytes
// reach.
// A window goes only once the image bytes of all its blocks are in memory
// (phase.arrival: see ImageBytesReady).
// Before the request: the socket's buffers are raised to hold a whole
// window of the asked size (within the system's limits), and a window
// that still does not fit is asked smaller, with a status text that says
// so. Returns what the request asks for.
RequestedOptions FitWindowToSocket(net::SOCKET s, RequestedOptions asked);

int SendWindows(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
                const DataPhase& phase);

}  // namespace zelquist
