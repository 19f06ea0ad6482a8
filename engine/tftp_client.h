// SPDX-License-Identifier: MIT
// The two phases of an upload: the write request and the image data, each
// packet in lock-step with the device's acknowledgement.
#pragma once

#include <cstdint>

#include "engine/reply_wait.h"
#include "engine/udp_socket.h"

namespace zelquist {

// Sends the write request (with the password field when there is one) to
// the address in peer (the device's port 69) until the device acknowledges
// it or nRepeatTimes tries are spent (or, with RetryRefusedRequest off,
// until the device first refuses it). Every request, the first and each
// repeat, goes to that address; only the device's host may answer, from any
// port, and that port becomes the peer address for the data.
int SendWriteRequest(net::SOCKET s, sockaddr_in& peer, const char* file_name);

// Sends the image in 512-byte DATA blocks to the address that acknowledged
// the write request, posting progress and retry texts. 1: every block was
// acknowledged (and 100 posted); 0: the transfer failed.
int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image);

// A stop request ends a phase before its next packet: puts the cancel text
// on the status line, posts it and returns true.
bool StoppedByCancel();

}  // namespace zelquist
