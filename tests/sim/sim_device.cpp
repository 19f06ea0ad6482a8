// SPDX-License-Identifier: MIT
#include "tests/sim/sim_device.h"

#include <arpa/inet.h>

#include <algorithm>

#include "device/reply_packets.h"

namespace zelquist::sim {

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

SimDevice::SimDevice(SimNetwork& network, Endpoint listen, DeviceQuirks quirks)
    : net_(network), listen_(listen), quirks_(std::move(quirks)) {
  net_.Listen(listen_, [this](Endpoint from, const Bytes& d) { OnRequest(from, d); });
}

const SimDevice::Session* SimDevice::SessionAt(Endpoint port) const {
  for (const Session& s : sessions_)
    if (s.port == port) return &s;
  return nullptr;
}

Endpoint SimDevice::FreshPort() {
  for (;;) {
    const Endpoint port{listen_.ip, htons(static_cast<std::uint16_t>(net_.rng().Between(1024, 65535)))};
    if (port != listen_ && !SessionAt(port)) return port;
  }
}

void SimDevice::SendError(Endpoint from, Endpoint to, std::uint16_t code, const std::string& text, Time after) {
  errors_sent.emplace_back(code, text);
  net_.After(after, [this, from, to, code, text] { net_.Send(from, to, device::ErrorPacket(code, text)); });
}

void SimDevice::OnRequest(Endpoint from, const Bytes& d) {
  const auto fields = RequestFields(d);
  if (!fields) return;  // not a write request: a server ignores it
  ++requests;
  const std::string password = fields->size() >= 3 ? (*fields)[2] : std::string();
  passwords_seen.push_back(password);
  if (password != quirks_.password) {
    SendError(FreshPort(), from, 2, "Wrong password", milliseconds(1));
    return;
  }
  if (!quirks_.session_per_request) {
    for (std::size_t i = 0; i < sessions_.size(); ++i)
      if (sessions_[i].client == from && !sessions_[i].closed && sessions_[i].expected == 1) {
        Acknowledge(i, 0, quirks_.erase);
        return;
      }
  }
  Session session;
  session.port = FreshPort();
  session.client = from;
  sessions_.push_back(session);
  const std::size_t index = sessions_.size() - 1;
  net_.Listen(session.port, [this, index](Endpoint sender, const Bytes& data) { OnData(index, sender, data); });
  accepted_a_request = true;
  Acknowledge(index, 0, quirks_.erase);
}

void SimDevice::Acknowledge(std::size_t index, std::uint16_t block, Time after) {
  Rng& rng = net_.rng();
  Bytes ack = device::AckPacket(block);
  const bool malformed = rng.Chance(quirks_.malformed_ack);
  if (malformed) {
    switch (rng.Below(4)) {
      case 0: ack.resize(2); break;
      case 1: ack.resize(3); break;
      case 2: ack[0] = 0xFF; break;
      default: ack = device::AckPacket(static_cast<std::uint16_t>(block - 1)); break;
    }
  }
  Session& s = sessions_[index];
  if (s.complete && !malformed && block == static_cast<std::uint16_t>(s.expected - 1)) s.acked_last = true;
  const Endpoint from = s.port, to = s.client;
  net_.At(std::max(net_.now() + after, busy_until_), [this, from, to, ack] { net_.Send(from, to, ack); });
  if (quirks_.resend_after == Time(0)) return;
  // The server's own timer: the last acknowledgement again while the next
  // block does not come.
  const std::uint32_t waiting_for = s.expected;
  net_.After(after + quirks_.resend_after, [this, index, waiting_for, block] {
    Session& later = sessions_[index];
    if (later.closed || later.complete || later.expected != waiting_for || later.resends >= quirks_.resend_times) return;
    ++later.resends;
    Acknowledge(index, block, Time(0));
  });
}

void SimDevice::OnData(std::size_t index, Endpoint from, const Bytes& d) {
  Session& s = sessions_[index];
  if (s.closed) return;
  if (from != s.client) {
    SendError(s.port, from, 5, "Unknown transfer ID", Time(0));
    return;
  }
  if (d.size() < 4 || d[0] != 0 || d[1] != 3) return;
  const auto block = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  const auto expected = static_cast<std::uint16_t>(s.expected);
  if (block == static_cast<std::uint16_t>(expected - 1) && s.expected > 1) {
    Acknowledge(index, block, quirks_.write);  // its acknowledgement was lost: again
    return;
  }
  if (block != expected || s.complete) return;
  if (quirks_.disk_full_at != 0 && s.expected == quirks_.disk_full_at) {
    s.closed = true;
    SendError(s.port, s.client, 3, "Disk full", quirks_.write);
    return;
  }
  if (net_.rng().Chance(quirks_.busy_error)) {
    SendError(s.port, s.client, 0, "Flash busy", quirks_.write);
    return;
  }
  s.image.insert(s.image.end(), d.begin() + 4, d.end());
  ++s.expected;
  if (const auto stall = quirks_.stalls.find(block); stall != quirks_.stalls.end())
    busy_until_ = net_.now() + quirks_.write + stall->second;
  s.resends = 0;
  s.complete = d.size() < 516;
  Acknowledge(index, block, quirks_.write);
}

}  // namespace zelquist::sim
