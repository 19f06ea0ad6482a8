#include "engine/tftp_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/cancel_signal.h"
#include "engine/message_box.h"
#include "engine/tftp_packet.h"
#include "engine/transfer_stats.h"
#include "engine/upgrade_job.h"

namespace zelquist {

TransferStats& ThreadTransferStats() {
  thread_local TransferStats stats;
  return stats;
}

namespace {

int Send(net::SOCKET s, const std::uint8_t* packet, int length, const sockaddr_in& to) {
  const int sent = net::sendto(s, packet, length, to);
  if (sent > 0)
    ++ThreadTransferStats().packets_sent;
  else
    ThreadTransferStats().send_failed = true;
  return sent;
}

// After a failed wait: quotes the wait's reason with the try count, cut to
// what szStatus holds.
void PostRetryText(std::int32_t tries, std::int32_t repeat_times) {
  ++ThreadTransferStats().retries;
  char retry[STATUS_SIZE];
  // snprintf cuts the text to the buffer; a failed format leaves it empty.
  if (std::snprintf(retry, sizeof retry, RETRY_FORMAT, UpgradeJob.szStatus, tries, repeat_times) < 0) retry[0] = '\0';
  SetStatusText(retry);
  PostUpgradeNotify(UPG_STATUS_TEXT);
}

}  // namespace

bool StoppedByCancel() {
  if (!CancelRequested()) return false;
  SetStatusText(TEXT_CANCELLED);
  PostUpgradeNotify(UPG_STATUS_TEXT);
  return true;
}

int SendWriteRequest(net::SOCKET s, sockaddr_in& peer, const char* file_name) {
  std::uint8_t request[TFTP_PACKET_SIZE];
  const int length = static_cast<int>(ComposeWriteRequest(request, file_name, UpgradeJob.szPassword));
  // A device that refuses from its transfer port closes that port: every
  // repeat goes to the port the requests are meant for.
  const sockaddr_in request_to = peer;
  const ReplyFilter filter = RequestPhaseFilter(request_to);
  std::int32_t tries = 0;
  for (;;) {
    if (StoppedByCancel()) return 0;  // a cancelled run sends nothing more
    if (Send(s, request, length, request_to) <= 0) {
      SetStatusText(TEXT_NETWORK_SEND_ERROR);
      PostUpgradeNotify(UPG_STATUS_TEXT);
      return 0;
    }
    if (WaitForAck(s, peer, filter)) return 1;
    if (StoppedByCancel()) return 0;
    ++tries;
    const std::int32_t repeat_times = UpgradeJob.nRepeatTimes;
    PostRetryText(tries, repeat_times);
    if (tries >= repeat_times) return 0;
  }
}

int SendImage(net::SOCKET s, sockaddr_in& peer, std::int32_t image_size, const std::uint8_t* image) {
  if (image_size < 0) return 1;
  std::uint8_t packet[TFTP_PACKET_SIZE] = {};
  std::uint32_t block_counter = 1;
  std::int32_t next_percentage = 1;
  std::int32_t failed_tries = 0;
  std::int32_t bytes_left = image_size;
  for (;;) {
    const std::int32_t chunk = std::min<std::int32_t>(bytes_left, TFTP_BLOCK_SIZE);
    ComposeDataHeader(packet, block_counter);
    std::memcpy(packet + TFTP_HEADER_SIZE, image + (image_size - bytes_left), static_cast<std::size_t>(chunk));
    const int packet_length = chunk + static_cast<int>(TFTP_HEADER_SIZE);

    if (Send(s, packet, packet_length, peer) <= 0) {
      ShowMessageBox(MessageId::SendtoError);
      return 0;
    }
    // Only the device's transfer address may answer, and only with the
    // acknowledgement of this very block.
    if (WaitForAck(s, peer, DataPhaseFilter(peer, static_cast<std::uint16_t>(block_counter)))) {
      failed_tries = 0;
      // The share sent before this block; an empty image counts as whole.
      const std::int32_t percentage =
          image_size == 0 ? 100
                          : static_cast<std::int32_t>(static_cast<std::int64_t>(image_size - bytes_left) * 100 /
                                                      image_size);
      if (percentage == next_percentage) {
        PostUpgradeNotify(static_cast<std::uint32_t>(percentage));
        ++next_percentage;
      }
      ++block_counter;
      bytes_left -= chunk;
      if (bytes_left > 0 || packet_length == static_cast<int>(TFTP_PACKET_SIZE)) continue;
      PostUpgradeNotify(UPG_PROGRESS_LAST);
      return 1;
    }
    if (StoppedByCancel()) return 0;
    ++failed_tries;
    const std::int32_t repeat_times = UpgradeJob.nRepeatTimes;
    PostRetryText(failed_tries, repeat_times);
    if (failed_tries >= repeat_times) return 0;
  }
}

}  // namespace zelquist
