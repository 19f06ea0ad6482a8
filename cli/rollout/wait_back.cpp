// SPDX-License-Identifier: MIT
#include "cli/rollout/wait_back.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/stop_signals.h"

namespace zelquist::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProbeEvery = std::chrono::seconds(1);

int MillisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

enum class Probe { Up, Away, Stopped };

// One connection attempt, over by `until`; a stop signal ends it.
Probe TryConnect(const sockaddr_in& to, Clock::time_point until, int& signal) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return Probe::Away;
  Probe result = Probe::Away;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    result = Probe::Up;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      pollfd fds[2] = {{s, POLLOUT, 0}, {StopSignalFd(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, MillisecondsUntil(until));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && fds[1].revents && (signal = TakeStopSignal()) != 0) {
        result = Probe::Stopped;
      } else if (ready > 0 && fds[0].revents) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? Probe::Up : Probe::Away;
      }
      break;  // ready, timed out, or failed: the try is over
    }
  }
  ::close(s);
  return result;
}

// Sleeps until `until` unless a stop signal comes first.
bool SleepUnlessStopped(Clock::time_point until, int& signal) {
  while (Clock::now() < until) {
    pollfd fd{StopSignalFd(), POLLIN, 0};
    if (::poll(&fd, 1, MillisecondsUntil(until)) > 0 && (signal = TakeStopSignal()) != 0) return false;
  }
  return true;
}

}  // namespace

WaitBackResult WaitForDeviceBack(const std::string& address, int port, std::chrono::seconds limit) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  bool seen_away = false;
  int signal = 0;
  // Probes at 0, 1, ... and the last one at the limit itself: a device that
  // comes back in the last second is seen.
  for (Clock::time_point next = start; next <= deadline; next += kProbeEvery) {
    if (!SleepUnlessStopped(next, signal)) return {WaitBackResult::Verdict::Stopped, 0, signal};
    const Probe probe = TryConnect(to, next + kProbeEvery, signal);
    if (probe == Probe::Stopped) return {WaitBackResult::Verdict::Stopped, 0, signal};
    if (probe == Probe::Away) seen_away = true;
    if (probe == Probe::Up && seen_away)
      return {WaitBackResult::Verdict::Back, std::chrono::duration<double>(Clock::now() - start).count(), 0};
  }
  return {seen_away ? WaitBackResult::Verdict::NotBack : WaitBackResult::Verdict::NoRestart, 0, 0};
}

namespace {

struct VerdictRow {
  WaitBackResult::Verdict verdict;
  const char* name;    // the journal's wait_back
  const char* reason;  // the attempt's reason; nullptr: it stays an upgrade
};
constexpr VerdictRow kVerdicts[] = {
    {WaitBackResult::Verdict::Back, "back", nullptr},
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
