// SPDX-License-Identifier: MIT
// A device on the simulated network: it takes the write request with its
// password on port 69 and answers from a transfer port of its own, as
// forking TFTP servers do. It keeps ONE stored image, like the file such a
// server writes: each session, once it starts, empties it and writes the
// blocks that come in order into it. Sessions take turns as with a file
// lock: a session starts (empties the image, then answers with ACK 0 or an
// option acknowledgement) only once the one before it has closed, done,
// failed or given up. A session waiting for data acknowledges again on its
// own timer a few times, then gives up. Options (block size, window size)
// are agreed, ignored or refused as the quirks say; with a window, blocks
// are acknowledged as RFC 7440 receivers do. The quirks (a held-up start,
// a long erase, slow writes, a full disk, stale and malformed
// acknowledgements, passing errors) come from the schedule.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/sim_network.h"

namespace zelquist::sim {

// How the device answers a request that asks for options.
enum class OptionAnswer {
  Agree,   // an option acknowledgement, each value the asked one or smaller
  Ignore,  // a plain ACK 0: the data phase is 512-byte lock-step
  Refuse,  // ERROR 8 (RFC 2347), no session
  Greedy,  // an option acknowledgement with a value larger than asked
};

struct DeviceQuirks {
  std::string password;
  // A session's process is held up this long, plus up to hold_jitter more,
  // drawn per session, before it waits for its turn (sessions may so start
  // in another order than their requests came).
  Time hold{0};
  Time hold_jitter{0};
  Time erase{0};  // from the start of a session (the image emptied) to its answer
  Time write{0};  // before each acknowledgement of data
  // Every request opens a session of its own on a fresh port (as forking
  // servers do); otherwise a repeated request from the same client port is
  // answered by the session it opened before, while no data has come.
  bool session_per_request = true;
  std::uint32_t disk_full_at = 0;  // the block that fills the flash; 0: never
  double busy_error = 0;           // a block answered with a passing ERROR
  double malformed_ack = 0;        // an acknowledgement sent malformed
  // A session's own timer: without the next block for `timeout`, it sends
  // its last acknowledgement (or its answer) again, up to `retries` times,
  // and gives up at the next time-out. A time-out the client asks for
  // (RFC 2349) replaces it.
  Time timeout = std::chrono::seconds(25);
  int retries = 0;
  // A session that has its last block waits this long for a repeat of it
  // (its acknowledgement lost), then closes.
  Time dally = std::chrono::seconds(1);
  // Pauses after the first copy of these blocks (a flash erase, a stalled
  // process): nothing it sends goes before the pause ends, in order.
  std::map<std::uint16_t, Time> stalls;
  OptionAnswer options = OptionAnswer::Agree;
  double smaller = 0;  // the chance that an agreed value is below the asked one
  double leave_out = 0;  // the chance that an asked option is left out of the agreement
  // In a window, a block out of order is answered only when nothing has
  // been answered out of order since the last block that came in order,
  // and every such block puts the session's timer off: so a receiver keeps
  // a repeated window from drawing an acknowledgement per block.
  bool one_answer_per_gap = false;
};

class SimDevice {
 public:
  SimDevice(SimNetwork& network, Endpoint listen, DeviceQuirks quirks);

  enum class State { Held, Queued, Open, Closed };
  struct Session {
    Endpoint port;
    Endpoint client;
    State state = State::Held;
    std::uint32_t block_size = 512;
    std::uint32_t window_size = 1;
    std::uint32_t size_told = 0;        // the image's size, when told (tsize)
    bool told_size = false;
    std::uint32_t timeout_seconds = 0;  // its time-out as asked (timeout); 0: its own
    Bytes answer;                // ACK 0 or the option acknowledgement
    bool answered = false;       // the answer went
    std::uint32_t expected = 1;  // the block counter it waits for
    std::uint32_t in_window = 0; // blocks in order since the last acknowledgement
    bool answered_out_of_order = false;  // since the last block in order (one_answer_per_gap)
    std::int64_t written = 0;    // bytes it wrote into the stored image
    bool complete = false;       // the last, short block was written
    bool acked_last = false;     // and its acknowledgement sent well-formed
    int resends = 0;
    // Its time-out: when it falls due, and the one event pending for it
    // (a stream of blocks moves the deadline without an event each).
    Time deadline{0};
    std::optional<Time> timer_at;
    std::uint64_t timer = 0;     // the pending event's number; older ones do nothing
    std::string closed_why;
  };
  const std::vector<Session>& sessions() const { return sessions_; }
  const Session* SessionAt(Endpoint port) const;
  // The one stored image, and the session that last started (and so wrote
  // what it holds); nothing when no session ever started.
  const Bytes& stored() const { return stored_; }
  std::optional<std::size_t> writer() const { return writer_; }
  // The sessions in the order they started.
  const std::vector<std::size_t>& started() const { return started_; }
  // Ports from which it answered a write request (ACK 0, an option
  // acknowledgement or an ERROR).
  const std::set<Endpoint>& answer_ports() const { return answer_ports_; }
  bool SentOptionAck(Endpoint port) const;
  // Every ERROR it sent, and whether it sent any acknowledgement of a request.
  std::vector<std::pair<std::uint16_t, std::string>> errors_sent;
  bool accepted_a_request = false;
  int requests = 0;
  std::vector<std::string> passwords_seen;

 private:
  void OnRequest(Endpoint from, const Bytes& datagram);
  void OnData(std::size_t session, Endpoint from, const Bytes& datagram);
  void StartNext();
  void Close(std::size_t session, const std::string& why);
  void Arm(std::size_t session, Time after);
  void OnTimer(std::size_t session, std::uint64_t timer);
  void OnTimeout(std::size_t session);
  void Acknowledge(std::size_t session, std::uint16_t block, Time after);
  void SendAnswer(std::size_t session, Time after);
  void SendError(Endpoint from, Endpoint to, std::uint16_t code, const std::string& text, Time after);
  Bytes AnswerTo(const std::vector<std::string>& options, Session& session);
  Endpoint FreshPort();

  SimNetwork& net_;
  Endpoint listen_;
  DeviceQuirks quirks_;
  std::vector<Session> sessions_;
  Bytes stored_;
  std::optional<std::size_t> holder_;  // the session that has the turn
  std::optional<std::size_t> writer_;
  std::vector<std::size_t> started_;
  std::deque<std::size_t> queue_;      // sessions waiting for their turn
  std::set<Endpoint> answer_ports_;
  std::set<Endpoint> option_ack_ports_;
  Time busy_until_{0};  // the end of the last stall
};

// The write request's fields: file name, mode and the rest (password, then
// option names and values), as sent.
std::optional<std::vector<std::string>> RequestFields(const Bytes& datagram);

// The password and the option name/value pairs after the mode: an odd
// number of fields there starts with a password.
struct RequestTail {
  std::string password;
  std::vector<std::string> options;  // name, value, name, value ...
};
RequestTail SplitRequest(const std::vector<std::string>& fields);

}  // namespace zelquist::sim
