// SPDX-License-Identifier: MIT
// Counters of the transfer running on this thread, for reports and the
// upgrade journal: they never change what is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelquist {

struct TransferStats {
  std::int32_t retries = 0;        // failed tries, both phases
  std::uint64_t packets_sent = 0;  // every datagram handed to the network
  // DATA packets sent again within a try because the retransmission
  // time-out passed (the adaptive data phase); part of packets_sent.
  std::uint64_t retransmissions = 0;
  bool send_failed = false;        // the network refused a send (a local failure)
  // The image could not be read to its end while it was being sent.
  bool image_unreadable = false;
  // Image bytes the device acknowledged: how much of the image it holds
  // when a transfer stops part-way.
  std::int64_t bytes_acked = 0;
  // The device itself answered the write request with something other than
  // an acknowledgement: a refusal, not a silence.
  bool request_answered = false;
  // The device answered the write request with an option acknowledgement
  // that could not be taken (an option or a value never asked for, or no
  // name/value pairs at all): an answer, though no acceptance.
  bool option_ack_refused = false;
  // Write requests sent, the first and every repeat.
  std::int32_t write_requests = 0;
  // Sessions of the device that received the image whole: more than one
  // when a repeated request opened a session of its own after the first.
  std::int32_t sessions_served = 0;
  // The device answered the block whose tries are running (or ran out)
  // with an ERROR of its own.
  bool data_refused = false;
  // The last ERROR packet from the device, either phase: its code and its
  // own text (up to its NUL), without any retry count of ours.
  struct DeviceError {
    std::uint16_t code;
    std::string message;
  };
  std::optional<DeviceError> device_error;
};

// The worker resets them at the start of each run.
TransferStats& ThreadTransferStats();

}  // namespace zelquist
