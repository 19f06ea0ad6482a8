// SPDX-License-Identifier: MIT
#include "tests/send_watch.h"

#include <map>
#include <mutex>
#include <utility>

#include "engine/reply_wait.h"
#include "engine/udp_socket.h"

namespace zelquist::testing {

namespace {

// State shared between the send hook and the test's own calls. Every field is read and written
// only under `mutex`, because NoteSend runs from inside the engine's sends while SentPackets and
// StartWatch run from the test.
struct Watch {
  std::mutex mutex;
  bool pinned = false;
  Unanswered unanswered = nullptr;
  std::chrono::milliseconds short_wait{};
  // Send counts keyed by (opcode, block). Only data packets carry a block, so every other packet
  // has block 0, and all repeats of one such opcode share a single count.
  std::map<std::pair<std::uint16_t, std::uint16_t>, int> copies;
  std::vector<SentPacket> sent;
};

// A function-local static, so it is built on first use and is the same object for every caller.
Watch& TheWatch() {
  static Watch watch;
  return watch;
}

// Never refuses a send: it only notes it and sets the wait.
bool NoteSend(const std::uint8_t* data, int len) {
  Watch& w = TheWatch();
  std::lock_guard lock(w.mutex);
  SentPacket packet{};
  // The opcode is the first two bytes, high byte first: 0x00 0x03 gives 3. A packet shorter than
  // two bytes keeps opcode 0.
  if (len >= 2) packet.opcode = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  // Only a data packet (opcode 3) of at least four bytes gets a block: 00 03 00 07 gives block 7.
  if (packet.opcode == 3 && len >= 4) packet.block = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  // The count is read before it is raised, so the first send of block 7 gets copy 0 and its first
  // resend gets copy 1.
  packet.copy = w.copies[{packet.opcode, packet.block}]++;
  packet.when = std::chrono::steady_clock::now();
  w.sent.push_back(packet);
  // Only a pinned watch touches the wait. A send that `unanswered` picks gets the short wait and
  // every other send gets the full one. A null `unanswered` picks nothing.
  if (w.pinned)
    SetAckTimeout(w.unanswered && w.unanswered(packet) ? w.short_wait
                                                       : std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  return false;
}

// Everything is reset under the lock before the hook is installed, so no send is noted against an
// earlier watch's counts.
void StartWatch(bool pinned, Unanswered unanswered, std::chrono::milliseconds short_wait) {
  Watch& w = TheWatch();
  {
    std::lock_guard lock(w.mutex);
    w.pinned = pinned;
    w.unanswered = unanswered;
    w.short_wait = short_wait;
    w.copies.clear();
    w.sent.clear();
  }
  net::SetSendFaultHook(NoteSend);
}

}  // namespace

// The watch is not pinned, so NoteSend never changes the wait.
void WatchSends() { StartWatch(false, nullptr, {}); }

void PinWaits(Unanswered unanswered, std::chrono::milliseconds short_wait) {
  StartWatch(true, unanswered, short_wait);
  // Until the first send: nothing waits before one.
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
}

// Returns a copy taken under the lock, so the caller can go through it while sends go on.
std::vector<SentPacket> SentPackets() {
  Watch& w = TheWatch();
  std::lock_guard lock(w.mutex);
  return w.sent;
}

// Packets of other blocks are skipped without moving `before`. Copy 0 only sets the start, so the
// first gap runs from copy 0 to copy 1. Block 5 sent at t, t+200 ms and t+450 ms gives {200 ms,
// 250 ms}.
std::vector<std::chrono::steady_clock::duration> ResendGaps(std::uint16_t block) {
  std::vector<std::chrono::steady_clock::duration> gaps;
  std::chrono::steady_clock::time_point before{};
  for (const SentPacket& p : SentPackets()) {
    if (p.opcode != 3 || p.block != block) continue;
    if (p.copy > 0) gaps.push_back(p.when - before);
    before = p.when;
  }
  return gaps;
}

}  // namespace zelquist::testing
