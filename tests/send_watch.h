// SPDX-License-Identifier: MIT
// Watches every packet the engine sends, through the send hook: when each
// went, and how long the try it starts may wait. A try the device leaves
// unanswered on purpose ends at a short deadline; every other try gets the
// full wait, so an answer a busy host delays never ends a try, and counts
// of tries and packets do not depend on the scheduler.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace zelquist::testing {

struct SentPacket {
  std::uint16_t opcode;
  std::uint16_t block;  // of a data packet; 0 for others
  int copy;             // how many times the same packet went before
  std::chrono::steady_clock::time_point when;
};

// The reply wait of tests, for tries that are meant to end at their
// deadline.
inline constexpr std::chrono::milliseconds kShortWait{200};

// Picks the sends the device leaves unanswered.
using Unanswered = bool (*)(const SentPacket& packet);
inline bool EverySend(const SentPacket&) { return true; }

// Starts a fresh watch; the wait stays as it is.
void WatchSends();
// Starts a fresh watch in which each send sets the wait of the try it
// starts: `short_wait` for the sends `unanswered` picks, the full wait for
// all others (for all sends when `unanswered` is null).
void PinWaits(Unanswered unanswered, std::chrono::milliseconds short_wait = kShortWait);
std::vector<SentPacket> SentPackets();
// For each copy of data block `block` after the first: how long after the
// copy before it it went.
std::vector<std::chrono::steady_clock::duration> ResendGaps(std::uint16_t block);

}  // namespace zelquist::testing
