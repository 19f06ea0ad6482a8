// SPDX-License-Identifier: MIT
// The two phases of an upload: the write request and the image data, each
// packet in lock-step with the device's acknowledgement.
#pragma once

#include <cstdint>

#include "engine/data_phase.h"
#include "engine/image_arrival.h"
#include "engine/reply_wait.h"
#include "engine/transfer_options.h"
#include "engine/udp_socket.h"

namespace zelquist {

// Sends the write request (with the password field when there is one) to
// the address in peer (the device's port 69) until the device acknowledges
// it or nRepeatTimes tries are spent (or, with RetryRefusedRequest off,
// until the device first refuses it). Every request, the first and each
// repeat, goes to that address; only the device's host may answer, from any
// port, and that port becomes the peer address for the data.
int SendWriteRequest(net::SOCKET s, sockaddr_in& peer, const char* file_name);

// The same, asking for the options in `asked` (after the password field,
// or right after the mode without one). `agreed` receives what the data
// phase runs with: the values of the device's option acknowledgement, or
// 512-byte lock-step when it acknowledged plainly. A device that refuses
// the options (ERROR 8) is asked once more at once, without them; an option
// acknowledgement with anything we did not ask for fails the try.
// With sessions, every request sent and every port that answered one is
// noted there, for what may follow the transfer.
int SendWriteRequest(net::SOCKET s, sockaddr_in& peer, const char* file_name, const RequestedOptions& asked,
                     AgreedOptions& agreed, DeviceSessions* sessions = nullptr);

// Sends the image in 512-byte DATA blocks to the address that acknowledged
// the write request, posting progress and retry texts. 1: every block was
// acknowledged (and 100 posted); 0: the transfer failed.
int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image);

// The same with what the device agreed to: blocks of agreed.block_size,
// up to agreed.window_size of them in flight before an acknowledgement.
// 512-byte lock-step is exactly the call above. In a window an
// acknowledgement counts only for a block of the window just sent; it
// moves the window on past that block, and a time-out sends again from
// the first block not acknowledged. With an arrival, the image is still
// being read: each block waits for its bytes, the last for the whole
// image, and a read that fails ends the transfer short (the device is
// told with an ERROR).
int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
              const AgreedOptions& agreed, const ImageArrival* arrival = nullptr);

// The same, with all a data phase runs with.
int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image,
              const DataPhase& phase);

// A stop request ends a phase before its next packet: puts the cancel text
// on the status line, posts it and returns true.
bool StoppedByCancel();

}  // namespace zelquist
