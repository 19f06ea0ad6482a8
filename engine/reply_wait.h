// SPDX-License-Identifier: MIT
// The reply wait: up to ACK_TIMEOUT_SECONDS for the device's answer to the
// packet just sent.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/reply_clock.h"
#include "engine/tftp_packet.h"
#include "engine/udp_socket.h"

namespace zelquist {

class DeviceSessions;

// Replies are received into this many bytes: an acknowledgement, an error
// text, or an option acknowledgement all fit.
inline constexpr std::size_t TFTP_REPLY_SIZE = TFTP_PACKET_SIZE;

inline constexpr int ACK_TIMEOUT_SECONDS = 5;

// Which datagrams are the device's answer. Anything else (another host, a
// port the transfer does not use, an acknowledgement of another block) is
// ignored, and the wait goes on for what is left of its deadline.
struct ReplyFilter {
  in_addr_t device_address;  // network order; only this host may answer
  // Network order; 0 while the device has not yet answered from its
  // transfer port (any port of its address may then answer).
  in_port_t device_port = 0;
  // In the data phase: the block just sent. Only an acknowledgement of at
  // least 4 bytes, opcode 00 04, that carries it moves on; any other
  // datagram whose second byte is 4 is ignored.
  std::optional<std::uint16_t> block;
  // With a window of blocks in flight: the acknowledgement of any of the
  // `window` blocks from `block` on moves on.
  std::uint16_t window = 1;
  // In the request phase, when the request asked for options: an option
  // acknowledgement (00 06) accepts the request as an acknowledgement does.
  bool option_ack_accepts = false;
  // When set, datagrams that are not the device's answer go to them: a new
  // session of the device is kept, strangers are told ERROR 5.
  DeviceSessions* sessions = nullptr;
};

// The filter of the request phase: any port of the address in peer.
ReplyFilter RequestPhaseFilter(const sockaddr_in& device);
// The filter of the data phase: the device's transfer address only, and
// the acknowledgement of `block`; what else arrives goes to `sessions`.
ReplyFilter DataPhaseFilter(const sockaddr_in& transfer, std::uint16_t block, DeviceSessions* sessions = nullptr);

// When one wait ends.
struct WaitPlan {
  // The try ends: "device not response".
  ReplyClock::time_point deadline;
  // Earlier than the deadline: the caller sends the packet again then.
  ReplyClock::time_point resend_at = ReplyClock::time_point::max();
};

// What the reply that ended a wait said, for the callers that need more
// than its kind.
struct ReplySeen {
  std::uint16_t acked_block = 0;  // the block an acknowledgement carried
  // Acknowledgements of the block before the filter's, ignored on the way:
  // the device answered a copy of it once more.
  int acks_of_block_before = 0;
  // An option acknowledgement, whole (its length 0 when there was none).
  std::uint8_t option_ack[TFTP_REPLY_SIZE] = {};
  std::size_t option_ack_length = 0;
  // The code of an ERROR packet from the device that ended the wait.
  std::optional<std::uint16_t> error_code;
  // The wait ended with a datagram of the device (an answer, good or not).
  bool device_answered = false;
};

enum class WaitEnd {
  Acknowledged,  // szStatus unchanged
  Failed,        // szStatus holds the reason
  ResendDue,     // nothing that counts came before resend_at; szStatus unchanged
};

// Waits for the device's reply until the plan's deadline, or until its
// re-send time. Failed leaves the reason in szStatus ("device not response",
// "receive error", the device's own text, or the cancel text). The sender
// of every datagram that counts becomes the peer address.
// `seen`, when given, learns what the ending reply said.
WaitEnd AwaitReply(net::SOCKET s, sockaddr_in& peer, const ReplyFilter& filter, const WaitPlan& plan,
                   ReplySeen* seen = nullptr);

// The part of every wait that does not look at what arrives: waits until a
// datagram is there, `wake_at` passes or a stop is asked for, and takes
// the datagram. `first` is true for the first call of a wait: only then is
// the socket looked at once more when wake_at has already passed, so a
// stream of datagrams cannot keep a wait going past its time.
enum class Arrival { Datagram, TimeUp, Cancelled };
struct Received {
  int length = -1;  // as recvfrom returned it
  int error = 0;    // errno when length is -1
  sockaddr_in from{};
  // A datagram came (one too long to take whole included), so from is its sender.
  bool datagram() const;
};
Arrival ReceiveBefore(net::SOCKET s, ReplyClock::time_point wake_at, bool first, std::uint8_t* buffer, int size,
                      Received& got);

// One wait of AckTimeout() from now: 1 when an acknowledgement arrived,
// 0 with the reason in szStatus. `seen` as for AwaitReply.
int WaitForAck(net::SOCKET s, sockaddr_in& peer, const ReplyFilter& filter, ReplySeen* seen = nullptr);

// Test seam: the length of one reply wait.
void SetAckTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds AckTimeout();

}  // namespace zelquist
