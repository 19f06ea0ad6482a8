// SPDX-License-Identifier: MIT
// A device on the simulated network: it takes the write request with its
// password on port 69, answers from a transfer port of its own, writes the
// blocks that come in order and acknowledges each, as small TFTP servers
// do. Its quirks (a long erase, slow writes, a full disk, stale and
// malformed acknowledgements, passing errors) come from the schedule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/sim_network.h"

namespace zelquist::sim {

struct DeviceQuirks {
  std::string password;
  Time erase{0};          // before the acknowledgement of the request
  Time write{0};          // before each block's acknowledgement
  // Every request opens a session of its own on a fresh port (as forking
  // servers do); otherwise a repeated request is answered from the session
  // it opened before.
  bool session_per_request = true;
  std::uint32_t disk_full_at = 0;  // the block that fills the flash; 0: never
  double busy_error = 0;           // a block answered with a passing ERROR
  double malformed_ack = 0;        // an acknowledgement sent malformed
  // Re-sends its last acknowledgement after this long without the next
  // block, up to resend_times times (0: never).
  Time resend_after{0};
  int resend_times = 0;
  // Pauses after the first copy of these blocks (a flash erase, a stalled
  // process): nothing it sends goes before the pause ends, in order.
  std::map<std::uint16_t, Time> stalls;
};

class SimDevice {
 public:
  SimDevice(SimNetwork& network, Endpoint listen, DeviceQuirks quirks);

  struct Session {
    Endpoint port;
    Endpoint client;
    std::uint32_t expected = 1;  // the block counter it waits for
    Bytes image;
    bool complete = false;       // the last, short block was written
    bool acked_last = false;     // and its acknowledgement sent well-formed
    bool closed = false;         // a full disk ended it
    int resends = 0;
  };
  const std::vector<Session>& sessions() const { return sessions_; }
  const Session* SessionAt(Endpoint port) const;
  // Every ERROR it sent, and whether it sent any acknowledgement of a request.
  std::vector<std::pair<std::uint16_t, std::string>> errors_sent;
  bool accepted_a_request = false;
  int requests = 0;
  std::vector<std::string> passwords_seen;

 private:
  void OnRequest(Endpoint from, const Bytes& datagram);
  void OnData(std::size_t session, Endpoint from, const Bytes& datagram);
  void Acknowledge(std::size_t session, std::uint16_t block, Time after);
  void SendError(Endpoint from, Endpoint to, std::uint16_t code, const std::string& text, Time after);
  Endpoint FreshPort();

  SimNetwork& net_;
  Endpoint listen_;
  DeviceQuirks quirks_;
  std::vector<Session> sessions_;
  Time busy_until_{0};  // the end of the last stall
};

// The write request's fields: file name, mode and password (when present).
std::optional<std::vector<std::string>> RequestFields(const Bytes& datagram);

}  // namespace zelquist::sim
