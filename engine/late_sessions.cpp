// SPDX-License-Identifier: MIT
#include "engine/late_sessions.h"

#include <algorithm>

#include "engine/cancel_signal.h"
#include "engine/reply_wait.h"
#include "engine/texts.h"
#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/transfer_stats.h"
#include "engine/transfer_steps.h"
#include "engine/upgrade_job.h"

namespace zelquist {

namespace {

void PostStatus(const char* text) {
  SetStatusText(text);
  PostUpgradeNotify(UPG_STATUS_TEXT);
}

enum class Heard { NewSession, Quiet, Cancelled };

// Listens until `until` for a new session of the device. Everything else
// that arrives is handed to the sessions (strangers get ERROR 5; the
// device's known sessions, repeating themselves, are left alone).
Heard ListenForSession(net::SOCKET s, DeviceSessions& sessions, ReplyClock::time_point until) {
  std::uint8_t datagram[TFTP_PACKET_SIZE];
  for (bool first = true;; first = false) {
    Received got;
    switch (ReceiveBefore(s, until, first, datagram, sizeof datagram, got)) {
      case Arrival::TimeUp: return Heard::Quiet;
      case Arrival::Cancelled: return Heard::Cancelled;
      case Arrival::Datagram: break;
    }
    // One too long to take whole is handed on as nothing: it is no session's
    // first words, but may be a damaged copy of them.
    if (got.datagram() && sessions.OnStray(s, got.from, datagram, std::max(got.length, 0))) return Heard::NewSession;
  }
}

// What a late session's first words agree to: an option acknowledgement
// is held to what was asked, as the first session's was; ACK 0 is
// lock-step. Nothing when the device answered with values never asked for
// (it is told, with ERROR 8).
std::optional<AgreedOptions> AgreedBy(net::SOCKET s, const LateSession& session, const RequestedOptions& asked) {
  const std::vector<std::uint8_t>& reply = session.first_reply;
  if (reply.size() < 2 || reply[1] != TFTP_OPCODE_OACK) return AgreedOptions{};
  if (std::optional<AgreedOptions> agreed = ParseOptionAck(reply.data(), reply.size(), asked)) return agreed;
  std::uint8_t refusal[TFTP_PACKET_SIZE];
  Send(s, refusal, static_cast<int>(ComposeOptionError(refusal)), session.port);
  return std::nullopt;
}

}  // namespace

LateSessionsEnd ServeLateSessions(net::SOCKET s, std::int32_t image_size, const std::uint8_t* image,
                                  const RequestedOptions& asked, const ImageArrival* arrival,
                                  DeviceSessions& sessions) {
  ReplyClock::time_point transfer_end = ReplyClock::now();
  bool listening_said = false;
  for (;;) {
    LateSession next;
    if (!sessions.TakeLate(next)) {
      if (sessions.Unanswered() <= 0 && !sessions.Unsettled()) return LateSessionsEnd::AllServed;
      if (!listening_said) PostStatus(kTextListeningLate);
      listening_said = true;
      switch (ListenForSession(s, sessions, sessions.ListenUntil(transfer_end, AckTimeout()))) {
        case Heard::Quiet: return sessions.Unsettled() ? LateSessionsEnd::SessionFailed : LateSessionsEnd::AllServed;
        case Heard::Cancelled: PostStatus(kTextCancelled); return LateSessionsEnd::Cancelled;
        case Heard::NewSession: continue;
      }
    }
    PostStatus(kTextLateSession);
    const std::optional<AgreedOptions> agreed = AgreedBy(s, next, asked);
    if (!agreed) return LateSessionsEnd::SessionFailed;
    sockaddr_in peer = next.port;
    if (!SendImage(s, peer, image_size, image, DataPhase{*agreed, arrival, &sessions, /*quiet_progress=*/true}))
      return CancelRequested() ? LateSessionsEnd::Cancelled : LateSessionsEnd::SessionFailed;
    ++ThreadTransferStats().sessions_served;
    transfer_end = ReplyClock::now();
    listening_said = false;
  }
}

}  // namespace zelquist
