// SPDX-License-Identifier: MIT
#include "cli/rollout/wait_back.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/rollout/tcp_connect.h"
#include "cli/stop_signals.h"

namespace zelquist::cli {

namespace {

// While the held connection is open it tells of a restart by itself: the
// probes only have to see the device back, and a busy service is spared.
constexpr auto kProbeWhileHeld = std::chrono::seconds(1);
// Otherwise only the probes can see the device away: often enough that a
// restart of a second is seen.
constexpr auto kProbeOften = std::chrono::milliseconds(200);
// A connection attempt to a device that drops it is given up so long after
// (a slow network still answers within it).
constexpr auto kConnectWithin = std::chrono::seconds(1);

enum class Probe { Up, Away, Stopped };

// One connection attempt, over by `until`; a stop signal ends it.
Probe TryConnect(const sockaddr_in& to, Clock::time_point until, int& signal) {
  int error = 0;
  const int s = ConnectBefore(to, until, error);
  if (s >= 0) {
    ::close(s);
    return Probe::Up;
  }
  return error == ECANCELED && (signal = TakeStopSignal()) != 0 ? Probe::Stopped : Probe::Away;
}

// Waits until `until`, news of the held connection (`held`, -1: none) or a
// stop signal, whichever comes first; false when stopped.
bool WaitUnlessStopped(Clock::time_point until, int held, int& signal) {
  for (;;) {
    pollfd fds[2] = {{StopSignalFd(), POLLIN, 0}, {held, POLLIN, 0}};
    const int ready = ::poll(fds, 2, MillisecondsUntil(until));
    if (ready < 0 && errno == EINTR) continue;
    return !(ready > 0 && fds[0].revents && (signal = TakeStopSignal()) != 0);
  }
}

}  // namespace

WaitBackResult WaitForDeviceBack(const std::string& address, int port, std::chrono::seconds limit,
                                 HeldConnection held) {
  const sockaddr_in to = ServiceAddress(address, port);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  bool seen_away = false;
  int signal = 0;
  // The held connection's news: lost is the device gone away. Either end
  // of it leaves the probes to tell from then on, at once and often.
  const auto heard_of_held = [&] {
    const HeldConnection::State state = held.Check();
    if (state == HeldConnection::State::Lost) seen_away = true;
    return state == HeldConnection::State::Lost || state == HeldConnection::State::Closed;
  };
  // Probes from the start, and the last one at the limit itself: a device
  // that comes back in the last moments is seen.
  for (Clock::time_point next = start;;) {
    do {
      if (!WaitUnlessStopped(next, held.fd(), signal)) return {WaitBackResult::Verdict::Stopped, 0, signal};
      if (heard_of_held()) next = std::min(Clock::now(), deadline);
    } while (Clock::now() < next);
    const Probe probe = TryConnect(to, Clock::now() + kConnectWithin, signal);
    if (probe == Probe::Stopped) return {WaitBackResult::Verdict::Stopped, 0, signal};
    if (probe == Probe::Away) seen_away = true;
    if (probe == Probe::Up && seen_away)
      return {WaitBackResult::Verdict::Back, std::chrono::duration<double>(Clock::now() - start).count(), 0};
    if (next >= deadline) break;
    next = std::min(std::max(next + (held.IsOpen() ? kProbeWhileHeld : kProbeOften), Clock::now()), deadline);
  }
  heard_of_held();  // lost since the last probe: away at the end
  const WaitBackResult::Verdict verdict = seen_away      ? WaitBackResult::Verdict::NotBack
                                          : held.IsOpen() ? WaitBackResult::Verdict::NoRestart
                                                          : WaitBackResult::Verdict::BackUnproven;
  return {verdict, 0, 0};
}

namespace {

struct VerdictRow {
  WaitBackResult::Verdict verdict;
  const char* name;    // the journal's wait_back
  const char* reason;  // the attempt's reason; nullptr: it stays an upgrade
};
constexpr VerdictRow kVerdicts[] = {
    {WaitBackResult::Verdict::Back, "back", nullptr},
    {WaitBackResult::Verdict::BackUnproven, "back_unproven", nullptr},
    {WaitBackResult::Verdict::NotBack, "not_back", "not_back"},
    {WaitBackResult::Verdict::NoRestart, "no_restart", "no_restart"},
    {WaitBackResult::Verdict::Stopped, "stopped", nullptr},
};

const VerdictRow& RowOf(WaitBackResult::Verdict verdict) {
  for (const VerdictRow& row : kVerdicts)
    if (row.verdict == verdict) return row;
  return kVerdicts[0];  // not reached: every verdict has its row
}

}  // namespace

const char* ReasonOf(WaitBackResult::Verdict verdict) { return RowOf(verdict).reason; }
const char* WaitVerdictName(WaitBackResult::Verdict verdict) { return RowOf(verdict).name; }

}  // namespace zelquist::cli
