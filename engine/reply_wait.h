// The reply wait: up to ACK_TIMEOUT_SECONDS for the device's answer to the
// packet just sent.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/udp_socket.h"

namespace zelquist {

inline constexpr int ACK_TIMEOUT_SECONDS = 5;

// Which datagrams are the device's answer. Anything else (another host, a
// port the transfer does not use, an acknowledgement of another block) is
// ignored, and the wait goes on for what is left of its deadline.
struct ReplyFilter {
  in_addr_t device_address;  // network order; only this host may answer
  // Network order; 0 while the device has not yet answered from its
  // transfer port (any port of its address may then answer).
  in_port_t device_port = 0;
  // In the data phase: the block just sent. Only an acknowledgement that
  // carries it moves on (one too short to carry a number counts too).
  std::optional<std::uint16_t> block;
};

// The filter of the request phase: any port of the address in peer.
ReplyFilter RequestPhaseFilter(const sockaddr_in& device);
// The filter of the data phase: the device's transfer address only, and
// the acknowledgement of `block`.
ReplyFilter DataPhaseFilter(const sockaddr_in& transfer, std::uint16_t block);

// Waits for the device's reply. 1: an acknowledgement arrived, szStatus
// unchanged. 0: szStatus holds the reason ("device not response", "receive
// error", the device's own text, or the cancel text). The sender of every
// datagram that counts becomes the peer address.
int WaitForAck(net::SOCKET s, sockaddr_in& peer, const ReplyFilter& filter);

// Test seam: the length of one reply wait.
void SetAckTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds AckTimeout();

}  // namespace zelquist
