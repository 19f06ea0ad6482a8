// SPDX-License-Identifier: MIT
#include "cli/rollout/fleet_cpu.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zelquist::cli {

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double UsageSeconds(int who) {
  rusage usage{};
  if (::getrusage(who, &usage) != 0) return 0;
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// User and system time of a running child, from /proc/PID/stat (fields 14
// and 15, in clock ticks, after the command name, which may hold anything
// up to its last ')').
double ChildSeconds(pid_t pid, long ticks_per_second) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* after_name = std::strrchr(text, ')');
  unsigned long long user = 0, system = 0;
  // State, then fields 4 to 13 skipped, then utime and stime.
  if (!after_name || std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                                 &system) != 2)
    return 0;
  return static_cast<double>(user + system) / static_cast<double>(ticks_per_second);
}

}  // namespace

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

double FleetCpuSeconds(std::span<const pid_t> running) {
  static const long ticks = std::max(1L, ::sysconf(_SC_CLK_TCK));
  double seconds = UsageSeconds(RUSAGE_SELF) + UsageSeconds(RUSAGE_CHILDREN);
  for (const pid_t pid : running) seconds += ChildSeconds(pid, ticks);
  return seconds;
}

MachineTimes MachineCpuTimes() {
  std::FILE* stat = std::fopen("/proc/stat", "re");
  if (!stat) return {};
  // cpu  user nice system idle iowait irq softirq steal ...
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  const int read = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                               &iowait, &irq, &softirq, &steal);
  std::fclose(stat);
  if (read != 8) return {};
  return {static_cast<double>(idle + iowait + nice),
          static_cast<double>(user + nice + system + idle + iowait + irq + softirq + steal)};
}

}  // namespace zelquist::cli
