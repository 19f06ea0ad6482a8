// SPDX-License-Identifier: MIT
// The parts the benchmarks' single-threaded event loops share: an epoll
// with a timer and a stop-signal descriptor, the open-files limit a fleet
// of sockets needs, and a list of addresses read from a file.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zelquist::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

inline int Checked(int fd, const char* what) {
  if (fd < 0) Fail(what);
  return fd;
}

// One IPv4 address a line (empty lines skipped); false on anything else
// or when there is none.
inline bool ReadAddresses(const char* path, std::vector<in_addr>& out) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    in_addr a{};
    if (::inet_pton(AF_INET, line.c_str(), &a) != 1) return false;
    out.push_back(a);
  }
  return in.eof() && !out.empty();
}

// A socket or two a device: the soft limit goes to the hard one, as
// servers do.
inline void RaiseOpenFiles() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

// SIGTERM and SIGINT, blocked: they arrive only as readings of the loop's
// signal descriptor, so none is lost between a check and the wait.
inline sigset_t BlockStops() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

// The epoll of a loop, with its timer and stop descriptors watched under
// the ids kTimer and kStop.
class EventLoop {
 public:
  static constexpr std::uint64_t kTimer = ~std::uint64_t{0}, kStop = kTimer - 1;

  explicit EventLoop(const sigset_t& stops)
      : epoll_(Checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
        timer_(Checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create")),
        stop_(Checked(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK), "signalfd")) {
    Watch(timer_, kTimer);
    Watch(stop_, kStop);
  }

  void Watch(int fd, std::uint64_t id) {
    epoll_event e{};
    e.events = EPOLLIN;  // level-triggered
    e.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) Fail("epoll_ctl");
  }

  // Waits for events; the timer's firings are read first, so that a timer
  // set again after this call loses none.
  int Wait(std::vector<epoll_event>& events) {
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    std::uint64_t expirations;
    if (::read(timer_, &expirations, sizeof expirations) < 0) expirations = 0;
    return ready;
  }

  // The timer fires at `due` (steady_clock is CLOCK_MONOTONIC here); set
  // once a change, not once a wake-up.
  void ArmAt(Clock::time_point due) {
    if (due == armed_) return;
    armed_ = due;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    itimerspec at{};
    at.it_value = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr);
  }

 private:
  int epoll_, timer_, stop_;
  Clock::time_point armed_{};
};

}  // namespace zelquist::bench
