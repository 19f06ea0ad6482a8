// SPDX-License-Identifier: MIT
#include "tests/sim/sim_device.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "device/reply_packets.h"
#include "engine/transfer_options.h"

namespace zelquist::sim {

namespace {

// The options it knows: name, least and most value, and whether it may
// agree to less (the image's size and its time-out are taken as asked).
struct KnownOption {
  const char* name;
  // Both bounds are inclusive: an asked value outside them leaves the option out of the answer
  // entirely.
  std::uint32_t least, most;
  // Under Agree an exact option is taken at the asked value and is never lowered or left out;
  // Greedy raises it all the same.
  bool exact;
  // The Session field that holds the agreed value, written through this member pointer once the
  // option is accepted.
  std::uint32_t SimDevice::Session::*value;
};
// AnswerTo scans the whole table for each asked option and does not stop at a match, so names must
// stay distinct.
constexpr KnownOption kKnown[] = {
    {"blksize", 8, 65464, false, &SimDevice::Session::block_size},
    {"windowsize", 1, 65535, false, &SimDevice::Session::window_size},
    {"tsize", 0, UINT32_MAX, true, &SimDevice::Session::size_told},
    {"timeout", kMinTimeout, kMaxTimeout, true, &SimDevice::Session::timeout_seconds},
};

// Appends the text and its zero terminator, the layout of every name and value in an option
// acknowledgement.
void AppendField(Bytes& packet, const std::string& text) {
  packet.insert(packet.end(), text.begin(), text.end());
  packet.push_back(0);
}

}  // namespace

// Accepts only opcode 2 and splits everything after it at each zero byte, keeping empty fields:
// bytes 0 2 'f' 0 'o' 'c' 't' 'e' 't' 0 give the fields f and octet. Anything that is not a write
// request, lacks a file name and a mode, or ends without a zero gives nothing.
std::optional<std::vector<std::string>> RequestFields(const Bytes& d) {
  if (d.size() < 2 || d[0] != 0 || d[1] != 2) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = 2; i < d.size(); ++i) {
    if (d[i] != 0) {
      field += static_cast<char>(d[i]);
      continue;
    }
    fields.push_back(field);
    field.clear();
  }
  if (!field.empty() || fields.size() < 2) return std::nullopt;  // an unterminated field
  return fields;
}

// Relies on the two leading fields that RequestFields guarantees. With file, mode, pw, blksize,
// 1024 there are three fields after the mode, an odd count, so pw is the password and the options
// are blksize and 1024; with an even count the password keeps its default.
RequestTail SplitRequest(const std::vector<std::string>& fields) {
  RequestTail tail;
  std::size_t at = 2;
  if ((fields.size() - at) % 2 == 1) tail.password = fields[at++];
  tail.options.assign(fields.begin() + static_cast<std::ptrdiff_t>(at), fields.end());
  return tail;
}

// The request handler and every later session callback capture this, so the device has to stay at
// its address for as long as the network can run them.
SimDevice::SimDevice(SimNetwork& network, Endpoint listen, DeviceQuirks quirks)
    : net_(network), listen_(listen), quirks_(std::move(quirks)) {
  net_.Listen(listen_, [this](Endpoint from, const Bytes& d) { OnRequest(from, d); });
}

// A linear scan that also finds closed sessions, so FreshPort never hands out a port any session
// ever used.
const SimDevice::Session* SimDevice::SessionAt(Endpoint port) const {
  for (const Session& s : sessions_)
    if (s.port == port) return &s;
  return nullptr;
}

bool SimDevice::SentOptionAck(Endpoint port) const { return option_ack_ports_.count(port) > 0; }

// Draws ports in network byte order until one is neither the listening port, nor a session's port,
// nor a port that already answered, so no two transfers share a port.
Endpoint SimDevice::FreshPort() {
  for (;;) {
    const Endpoint port{listen_.ip, htons(static_cast<std::uint16_t>(net_.rng().Between(1024, 65535)))};
    if (port != listen_ && !SessionAt(port) && !answer_ports_.count(port)) return port;
  }
}

// The error is recorded at once, while the datagram leaves only after the delay; the lambda keeps
// its own copy of the text.
void SimDevice::SendError(Endpoint from, Endpoint to, std::uint16_t code, const std::string& text, Time after) {
  errors_sent.emplace_back(code, text);
  net_.After(after, [this, from, to, code, text] { net_.Send(from, to, device::ErrorPacket(code, text)); });
}

// The option acknowledgement for the options asked (their values set in
// the session), or a plain ACK 0 when it agrees to none.
Bytes SimDevice::AnswerTo(const std::vector<std::string>& options, Session& s) {
  // Ignore answers ACK 0 whatever was asked, which leaves the transfer in 512-byte lock-step.
  if (quirks_.options == OptionAnswer::Ignore) return device::AckPacket(0);
  Rng& rng = net_.rng();
  Bytes oack = {0, 6};
  // Walks name/value pairs; a trailing name without a value is never looked at.
  for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
    const KnownOption* known = nullptr;
    for (const KnownOption& k : kKnown)
      if (::strcasecmp(options[i].c_str(), k.name) == 0) known = &k;
    if (!known) continue;
    // A value that does not parse reads as 0, and anything above 32 bits fails the range check
    // before the cast: blksize 4 is below 8 and is left out, as is any name not in the table.
    const unsigned long long asked_value = std::strtoull(options[i + 1].c_str(), nullptr, 10);
    if (asked_value < known->least || asked_value > known->most) continue;
    const auto asked = static_cast<std::uint32_t>(asked_value);
    std::uint32_t value = asked;
    // Set whenever tsize passes the range check, before any quirk acts on it, so the disk-full
    // check in OnRequest knows a size was told.
    if (known->value == &Session::size_told) s.told_size = true;
    if (quirks_.options == OptionAnswer::Greedy) {
      // Every accepted option, exact ones included, comes back one above the ask: blksize 1024
      // becomes 1025.
      value = asked + 1;
    } else if (!known->exact) {
      // Only options that may be agreed lower are dropped or lowered; a lowered value is drawn
      // between the least value and the ask, so windowsize 8 may become anything from 1 to 8.
      if (rng.Chance(quirks_.leave_out)) continue;
      if (rng.Chance(quirks_.smaller)) value = static_cast<std::uint32_t>(rng.Between(known->least, asked));
    }
    s.*known->value = value;
    AppendField(oack, known->name);
    AppendField(oack, std::to_string(value));
  }
  // When no option survived, only the two opcode bytes are there, and the answer falls back to ACK
  // 0.
  return oack.size() > 2 ? oack : device::AckPacket(0);
}

void SimDevice::OnRequest(Endpoint from, const Bytes& d) {
  const auto fields = RequestFields(d);
  if (!fields) return;  // not a write request: a server ignores it
  ++requests;
  const RequestTail tail = SplitRequest(*fields);
  // Recorded before the check, so wrong passwords show up here too.
  passwords_seen.push_back(tail.password);
  if (tail.password != quirks_.password) {
    // A rejected request opens no session: the error leaves from a fresh port, which joins
    // answer_ports_ so it is not handed out again.
    const Endpoint port = FreshPort();
    answer_ports_.insert(port);
    SendError(port, from, 2, "Wrong password", milliseconds(1));
    return;
  }
  // Refuse applies only when options were asked; a request without options still gets a session.
  if (!tail.options.empty() && quirks_.options == OptionAnswer::Refuse) {
    const Endpoint port = FreshPort();
    answer_ports_.insert(port);
    SendError(port, from, 8, "Option negotiation failed", milliseconds(1));
    return;
  }
  if (!quirks_.session_per_request) {
    // Looks for a session from the same client port that is not closed and still waits for block
    // 1; the repeated request's own options are not read. If that session has not answered yet,
    // nothing goes now, since StartNext will answer it.
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      Session& s = sessions_[i];
      if (s.client != from || s.state == State::Closed || s.expected != 1) continue;
      // Its answer again, unless it has not gone yet (it will).
      if (s.answered) SendAnswer(i, Time(0));
      return;
    }
  }
  // Built locally so that AnswerTo sets the agreed block size before the disk-full check reads it.
  Session session;
  session.port = FreshPort();
  session.client = from;
  session.answer = AnswerTo(tail.options, session);
  // Told an image larger than its flash holds, it refuses before it
  // erases anything.
  if (session.told_size && quirks_.disk_full_at != 0 &&
      session.size_told > std::uint64_t{quirks_.disk_full_at - 1} * session.block_size) {
    // Refused when the told size passes disk_full_at minus one blocks at the agreed block size,
    // computed in 64 bits: with disk_full_at 3 and 512-byte blocks the limit is 1024, so tsize
    // 1500 draws ERROR 3 and no session is kept.
    const Endpoint port = FreshPort();
    answer_ports_.insert(port);
    SendError(port, from, 3, "Disk full", milliseconds(1));
    return;
  }
  // Callbacks capture the index, not a reference, because later push_back calls may move the
  // vector's elements.
  sessions_.push_back(session);
  const std::size_t index = sessions_.size() - 1;
  net_.Listen(session.port, [this, index](Endpoint sender, const Bytes& data) { OnData(index, sender, data); });
  // Below gets the jitter's count plus one, so a zero jitter still passes a bound of one and the
  // hold is exactly quirks_.hold.
  const Time hold = quirks_.hold + Time(net_.rng().Below(static_cast<std::uint64_t>(quirks_.hold_jitter.count()) + 1));
  if (net_.tracing)
    net_.Note("device: session " + std::to_string(index) + " on " + Describe(session.port) + " held up " +
            std::to_string(hold.count() / 1000000) + " ms");
  // The session joins the turn queue only after its hold, so a shorter hold can put a later
  // request ahead of an earlier one.
  net_.After(hold, [this, index] {
    sessions_[index].state = State::Queued;
    queue_.push_back(index);
    StartNext();
  });
}

// The turn goes to the next session waiting: it empties the stored image
// (the file truncated under its lock) and answers once its erase is done.
void SimDevice::StartNext() {
  // One session holds the turn at a time; the others wait in the queue until Close frees it.
  if (holder_ || queue_.empty()) return;
  const std::size_t index = queue_.front();
  queue_.pop_front();
  holder_ = index;
  writer_ = index;
  started_.push_back(index);
  Session& s = sessions_[index];
  s.state = State::Open;
  // Whatever an earlier session wrote is lost once a later session starts, and writer_ names that
  // newest starter.
  stored_.clear();
  accepted_a_request = true;
  if (net_.tracing) net_.Note("device: session " + std::to_string(index) + " starts, the stored image emptied");
  SendAnswer(index, quirks_.erase);
}

void SimDevice::SendAnswer(std::size_t index, Time after) {
  Session& s = sessions_[index];
  s.answered = true;
  answer_ports_.insert(s.port);
  // Opcode 6 in the answer marks it as an option acknowledgement.
  if (s.answer.size() >= 2 && s.answer[1] == 6) option_ack_ports_.insert(s.port);
  const Endpoint from = s.port, to = s.client;
  // Nothing leaves before busy_until_, so a stall set by an earlier block holds this datagram back
  // too; the answer bytes are copied into the event.
  net_.At(std::max(net_.now() + after, busy_until_), [this, from, to, answer = s.answer] { net_.Send(from, to, answer); });
  Arm(index, after);
}

void SimDevice::Close(std::size_t index, const std::string& why) {
  Session& s = sessions_[index];
  if (s.state == State::Closed) return;
  s.state = State::Closed;
  s.closed_why = why;
  // Bumping the counter makes any pending timer event stale, so OnTimer ignores it.
  ++s.timer;
  // Datagrams sent to the port afterwards find nobody there.
  net_.Close(s.port);
  if (net_.tracing) net_.Note("device: session " + std::to_string(index) + " closes: " + why);
  if (holder_ == index) {
    holder_.reset();
    StartNext();
  }
}

void SimDevice::Arm(std::size_t index, Time after) {
  Session& s = sessions_[index];
  // A time-out the client asked for takes the place of the quirk's own.
  const Time timeout = s.timeout_seconds ? Time(std::chrono::seconds(s.timeout_seconds)) : quirks_.timeout;
  s.deadline = net_.now() + after + (s.complete ? quirks_.dally : timeout);
  if (s.timer_at && *s.timer_at <= s.deadline) return;  // the pending event looks again then
  s.timer_at = s.deadline;
  // Suppose an event is pending at 25 s and the new deadline is 26 s: nothing is added, and at 25
  // s OnTimer reschedules for 26 s. A deadline before the pending event, such as the short dally
  // after the last block, adds a new event whose number makes the older one stale.
  net_.At(s.deadline, [this, index, timer = ++s.timer] { OnTimer(index, timer); });
}

void SimDevice::OnTimer(std::size_t index, std::uint64_t timer) {
  Session& s = sessions_[index];
  // Stale events and sessions that are no longer open do nothing.
  if (s.timer != timer || s.state != State::Open) return;
  s.timer_at.reset();
  // The deadline moved while this event waited, so it looks again then.
  if (net_.now() < s.deadline) {
    s.timer_at = s.deadline;
    net_.At(s.deadline, [this, index, timer = ++s.timer] { OnTimer(index, timer); });
    return;
  }
  OnTimeout(index);
}

void SimDevice::OnTimeout(std::size_t index) {
  Session& s = sessions_[index];
  // A complete session closes when its dally ends; otherwise it resends until resends reaches
  // retries, so with retries 2 the third time-out closes it and with 0 the first does.
  if (s.complete) return Close(index, "done");
  if (s.resends >= quirks_.retries) return Close(index, "gave up waiting for data");
  ++s.resends;
  // A resend starts the window count afresh and lets the next gap draw an answer again.
  s.in_window = 0;
  s.answered_out_of_order = false;
  // Before any data has come the answer is repeated; after that, the acknowledgement of the last
  // block in order.
  if (s.expected == 1)
    SendAnswer(index, Time(0));
  else
    Acknowledge(index, static_cast<std::uint16_t>(s.expected - 1), Time(0));
}

void SimDevice::Acknowledge(std::size_t index, std::uint16_t block, Time after) {
  Rng& rng = net_.rng();
  Bytes ack = device::AckPacket(block);
  const bool malformed = rng.Chance(quirks_.malformed_ack);
  if (malformed) {
    // One of four malformations: cut to the bare opcode, cut to three bytes, an unknown first
    // opcode byte, or the acknowledgement of the block before, where block 0 wraps to 65535.
    switch (rng.Below(4)) {
      case 0: ack.resize(2); break;
      case 1: ack.resize(3); break;
      case 2: ack[0] = 0xFF; break;
      default: ack = device::AckPacket(static_cast<std::uint16_t>(block - 1)); break;
    }
  }
  Session& s = sessions_[index];
  // acked_last needs the last block's own acknowledgement sent intact; a malformed or stale one
  // leaves it false.
  if (s.complete && !malformed && block == static_cast<std::uint16_t>(s.expected - 1)) s.acked_last = true;
  const Endpoint from = s.port, to = s.client;
  net_.At(std::max(net_.now() + after, busy_until_), [this, from, to, ack] { net_.Send(from, to, ack); });
  Arm(index, after);
}

void SimDevice::OnData(std::size_t index, Endpoint from, const Bytes& d) {
  Session& s = sessions_[index];
  // Data that comes before the answer has gone, or after the session closed, is dropped without a
  // reply.
  if (s.state != State::Open || !s.answered) return;
  if (from != s.client) {
    // A stranger gets ERROR 5 from the session's port, and the transfer itself goes on.
    SendError(s.port, from, 5, "Unknown transfer ID", Time(0));
    return;
  }
  if (d.size() >= 2 && d[0] == 0 && d[1] == 5) return Close(index, "the client sent " + Describe(d));
  // Anything that is not DATA, or is longer than the header plus the agreed block size, is dropped
  // without a reply.
  if (d.size() < 4 || d[0] != 0 || d[1] != 3 || d.size() > 4 + s.block_size) return;
  const auto block = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  // Block numbers are 16 bits, so the counter is compared after truncation and after block 65535
  // the next one expected is 0. With expected 1, last_in_order is 0, which lock-step never
  // acknowledges.
  const auto expected = static_cast<std::uint16_t>(s.expected);
  const auto last_in_order = static_cast<std::uint16_t>(expected - 1);
  if (s.window_size == 1 || s.complete) {
    // Lock-step: only the block before is answered (its acknowledgement
    // was lost); anything else is dropped.
    if (block == last_in_order && s.expected > 1) Acknowledge(index, block, quirks_.write);
    // After the last block, even a block with the expected number is dropped.
    if (block != expected || s.complete) return;
  } else if (block != expected) {
    // Out of order in a window: the last block in order, so that the
    // client sends again from the one after it.
    if (quirks_.one_answer_per_gap && s.answered_out_of_order) return Arm(index, Time(0));
    s.answered_out_of_order = true;
    s.in_window = 0;
    Acknowledge(index, last_in_order, quirks_.write);
    return;
  }
  s.answered_out_of_order = false;
  // The block numbered disk_full_at is never written: the error leaves after the write time, while
  // the session closes at once, so later data to its port find nobody there.
  if (quirks_.disk_full_at != 0 && s.expected == quirks_.disk_full_at) {
    SendError(s.port, s.client, 3, "Disk full", quirks_.write);
    Close(index, "disk full");
    return;
  }
  // A passing error leaves the block unwritten and the counter and timer as they were, so the
  // client has to send the block again.
  if (net_.rng().Chance(quirks_.busy_error)) {
    SendError(s.port, s.client, 0, "Flash busy", quirks_.write);
    return;
  }
  stored_.insert(stored_.end(), d.begin() + 4, d.end());
  s.written += static_cast<std::int64_t>(d.size() - 4);
  ++s.expected;
  // The stall starts after this block's write time, and every later datagram from this device
  // waits until it ends.
  if (const auto stall = quirks_.stalls.find(block); stall != quirks_.stalls.end())
    busy_until_ = net_.now() + quirks_.write + stall->second;
  s.resends = 0;
  // A payload shorter than the block size ends the transfer: with 512-byte blocks a 104-byte
  // datagram carries 100 bytes and completes it, and so does a bare 4-byte header.
  s.complete = d.size() < 4 + s.block_size;
  // With a window of 4, blocks 1 to 3 only push the timer back by the write time and block 4 is
  // acknowledged; the last block is acknowledged at once.
  if (s.complete || ++s.in_window >= s.window_size) {
    s.in_window = 0;
    Acknowledge(index, block, quirks_.write);
  } else {
    Arm(index, quirks_.write);
  }
}

}  // namespace zelquist::sim
