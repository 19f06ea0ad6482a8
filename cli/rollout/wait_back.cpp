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
  for (Clock::time_point next = start; next < deadline; next += kProbeEvery) {
    if (!SleepUnlessStopped(next, signal)) return {WaitBackResult::Verdict::Stopped, 0, signal};
    const Probe probe = TryConnect(to, std::min(next + kProbeEvery, deadline), signal);
    if (probe == Probe::Stopped) return {WaitBackResult::Verdict::Stopped, 0, signal};
    if (probe == Probe::Away) seen_away = true;
    if (probe == Probe::Up && seen_away)
      return {WaitBackResult::Verdict::Back, std::chrono::duration<double>(Clock::now() - start).count(), 0};
  }
  return {seen_away ? WaitBackResult::Verdict::NotBack : WaitBackResult::Verdict::NoRestart, 0, 0};
}

const char* ReasonOf(WaitBackResult::Verdict verdict) {
  switch (verdict) {
    case WaitBackResult::Verdict::Back: return nullptr;
    case WaitBackResult::Verdict::NotBack: return "not_back";
    case WaitBackResult::Verdict::NoRestart: return "no_restart";
    case WaitBackResult::Verdict::Stopped: return "cancelled";
  }
  return nullptr;
}

}  // namespace zelquist::cli
