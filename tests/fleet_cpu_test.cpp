// SPDX-License-Identifier: MIT
// The fleet's CPU counts a device's process while it runs (from /proc) and
// once it was waited for (from the kernel's account of ended children),
// the same CPU either way, so that a device ending between two looks
// neither vanishes from the fleet's CPU nor counts twice.
#include "cli/rollout/fleet_cpu.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zelquist::cli {
namespace {

double OwnCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(FleetCpuTest, ARunningChildCountsAsItWillOnceWaitedFor) {
  constexpr double kBurn = 0.2;  // CPU seconds the child uses, many clock ticks
  constexpr double kTick = 0.02; // what /proc's ticks and the parent's own reading may differ by
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const double before = FleetCpuSeconds({});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (OwnCpuSeconds() < kBurn) {
    }
    char c = 0;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const pid_t running[] = {child};
  const double with_running = FleetCpuSeconds(running);
  EXPECT_GE(with_running - before, kBurn - kTick);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const double after = FleetCpuSeconds({});
  EXPECT_NEAR(after, with_running, kTick);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(FleetCpuTest, MachineTimesAndCores) {
  const MachineTimes times = MachineCpuTimes();
  EXPECT_GT(times.total, 0);
  EXPECT_GE(times.idle, 0);
  EXPECT_LE(times.idle, times.total);
  EXPECT_GE(UsableCores(), 1);
}

}  // namespace
}  // namespace zelquist::cli
