// SPDX-License-Identifier: MIT
// Steps the transfer's phases share: a counted send, and the retry text after a
// try that ended without an acknowledgement.
#pragma once

#include <cstdint>

#include "engine/image_arrival.h"
#include "engine/reply_wait.h"
#include "engine/udp_socket.h"

namespace zelquist {

// Sends one packet and counts it (or notes the failed send) in the thread's
// transfer statistics; returns what sendto returned.
int Send(net::SOCKET s, const std::uint8_t* packet, int length, const sockaddr_in& to);

// Quotes the failed wait's reason with the try count, cut to what szStatus
// holds, and posts it.
void PostRetryText(std::int32_t tries, std::int32_t repeat_times);

// After a try without an acknowledgement, in either phase: counts it and
// posts its retry text; false when the phase ends there (a stop was asked
// for, or nRepeatTimes tries are spent).
bool AnotherTry(std::int32_t& failed_tries);

// A block (or window) the device acknowledged: its tries start over, and
// what the device said in them is no longer the run's last word.
void BlockTaken(std::int32_t& failed_tries);

// A data-phase wait that ended with the device's own ERROR: noted, and
// when such errors are not repeated (RetryRefusedBlock off), its text is
// posted as the try's last word and true returned: the transfer ends.
bool DeviceEndsTransfer(const ReplySeen& seen);

// Progress of the data phase: the percentage's own code, or for a
// quiet transfer (a late session's) the bar alone.
void PostProgress(bool quiet, std::uint32_t percentage);

// Before a send that needs the first `end` bytes of an image still being
// read (arrival null: the image is whole): waits for them. False when
// they never come: a stop (left to the caller), or a failed read, which
// tells the device, notes it in the transfer statistics and shows its box.
bool ImageBytesReady(net::SOCKET s, const sockaddr_in& peer, const ImageArrival* arrival, std::int32_t end);

}  // namespace zelquist
