// The reply wait: one deadline per call, so interrupted waits, ignored
// datagrams and spurious wake-ups all wait only for what is left of it.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/cancel_signal.h"
#include "engine/texts.h"
#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/upgrade_job.h"

namespace zelquist {

namespace {

std::atomic<long long> ack_timeout_ms{ACK_TIMEOUT_SECONDS * 1000LL};

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void SetAckTimeout(std::chrono::milliseconds timeout) { ack_timeout_ms.store(timeout.count()); }
std::chrono::milliseconds AckTimeout() { return std::chrono::milliseconds(ack_timeout_ms.load()); }

int WaitForAck(net::SOCKET s, sockaddr_in& peer, const AckFilter* filter) {
  const auto deadline = std::chrono::steady_clock::now() + AckTimeout();
  std::uint8_t reply[TFTP_PACKET_SIZE];
  for (;;) {
    const int waited = net::select(s, MillisecondsLeft(deadline), CancelWakeFd());
    if (waited == net::WAIT_WOKEN) {
      SetStatusText(TEXT_CANCELLED);
      return 0;
    }
    if (waited == net::WAIT_TIMEOUT) {
      SetStatusText(TEXT_DEVICE_NOT_RESPONSE);
      return 0;
    }
    if (waited == net::WAIT_FAILED && errno == EINTR) continue;

    std::memset(reply, 0, sizeof reply);
    sockaddr_in from{};
    const int received = net::recvfrom(s, reply, sizeof reply, from);
    const int why = errno;
    // Readable but nothing there (a datagram the kernel dropped): go on
    // waiting. After a failed wait the same answer is a receive error.
    if (received < 0 && why == EAGAIN && waited == net::WAIT_READABLE) continue;

    const bool got_datagram = received >= 0 || why == EMSGSIZE;
    if (got_datagram && filter && !SameAddress(from, filter->transfer_peer)) continue;
    if (got_datagram) peer = from;
    if (received <= 0) {
      SetStatusText(TEXT_RECEIVE_ERROR);
      return 0;
    }

    const ReplyClass reply_class = ClassifyReply(reply, static_cast<std::size_t>(received));
    if (reply_class.is_ack) {
      if (filter && AckedBlock(reply, static_cast<std::size_t>(received)) == filter->previous_block)
        continue;
      return 1;
    }
    SetStatusText(reply_class.text, reply_class.text_len);
    return 0;
  }
}

}  // namespace zelquist
