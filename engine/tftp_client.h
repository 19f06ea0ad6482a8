// The two phases of an upload: the write request and the image data, each
// packet in lock-step with the device's acknowledgement.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/udp_socket.h"

namespace zelquist {

inline constexpr int ACK_TIMEOUT_SECONDS = 5;

// What a reply wait in the data phase ignores: datagrams from any address
// but the device's transfer address, and an acknowledgement of the block
// acknowledged just before (a stale or duplicated one).
struct AckFilter {
  sockaddr_in transfer_peer;
  std::uint16_t previous_block;
};

// Waits up to ACK_TIMEOUT_SECONDS for one reply. 1: an acknowledgement
// arrived, szStatus unchanged. 0: szStatus holds the reason. Without a
// filter every datagram counts and its sender becomes the peer address.
int WaitForAck(net::SOCKET s, sockaddr_in& peer, const AckFilter* filter = nullptr);

// Sends the write request (with the password field when there is one) until
// the device acknowledges it or nRepeatTimes tries are spent.
int SendWriteRequest(net::SOCKET s, sockaddr_in& peer, const char* file_name);

// Sends the image in 512-byte DATA blocks to the address that acknowledged
// the write request, posting progress and retry texts. 1: every block was
// acknowledged (and 100 posted); 0: the transfer failed.
int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image);

// Test seam: the length of one reply wait.
void SetAckTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds AckTimeout();

}  // namespace zelquist
