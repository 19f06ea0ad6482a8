// SPDX-License-Identifier: MIT
// Which device of a fleet may start next: the canaries go first, the rest
// only once every canary has succeeded, however long the last one takes;
// under a failure budget the devices in flight are paced so that a fleet
// where nothing succeeds reaches no more devices than the budget.
#include "cli/rollout/rollout_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <random>
#include <vector>

#include "cli/rollout/start_pacing.h"

namespace zelquist::cli {
namespace {

using Next = RolloutPolicy::Next;

TEST(RolloutPolicyTest, TheRestWaitForTheSlowestCanary) {
  RolloutPolicy policy(std::nullopt, 2);
  EXPECT_EQ(policy.ForDevice(0), Next::Start);
  policy.Started(0);
  EXPECT_EQ(policy.ForDevice(1), Next::Start);
  policy.Started(1);
  EXPECT_EQ(policy.ForDevice(2), Next::Wait);
  policy.Ended(0, true);
  EXPECT_EQ(policy.ForDevice(2), Next::Wait) << "the second canary is still running";
  policy.Ended(1, true);
  EXPECT_EQ(policy.ForDevice(2), Next::Start);
}

TEST(RolloutPolicyTest, AFailedCanaryOrASpentBudgetStartsNoMore) {
  RolloutPolicy canary(std::nullopt, 2);
  canary.Started(0);
  canary.Started(1);
  canary.Ended(1, false);
  EXPECT_EQ(canary.ForDevice(2), Next::Never);
  RolloutPolicy budget(1, 0);
  EXPECT_EQ(budget.ForDevice(0), Next::Start);
  budget.Started(0);
  budget.Ended(0, false);
  EXPECT_EQ(budget.ForDevice(1), Next::Never);
}

TEST(StartPacingTest, InFlightAllowed) {
  struct Row {
    int max_failures, failed, upgraded;
    std::int64_t allowed;
  };
  const Row rows[] = {
      {1, 0, 0, 1},    // nothing known yet: as many as may fail
      {3, 0, 0, 3},
      {3, 2, 0, 1},    // each failure takes one place away
      {3, 3, 0, 0},    // spent
      {3, 5, 0, 0},    // more failed than the budget (they were in flight): never below 0
      {1, 0, 1, 2},    // each upgrade earns one more place
      {2, 1, 5, 6},
      {INT_MAX, 0, INT_MAX, 2 * std::int64_t{INT_MAX}},  // no wrap
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.max_failures << " " << r.failed << " " << r.upgraded);
    EXPECT_EQ(InFlightAllowed(r.max_failures, r.failed, r.upgraded), r.allowed);
  }
}

// A fleet driven through the policy as the fleet drives it: every device
// the policy lets start (up to the width) starts, then the one in flight
// longest ends, or with whole_rounds every one in flight, as `outcome` says.
struct Drive {
  int started = 0, widest = 0;
  std::vector<int> rounds;  // devices in flight at each round's start
};
template <class Outcome>
Drive DriveFleet(RolloutPolicy& policy, std::size_t devices, int width, Outcome outcome, bool whole_rounds) {
  Drive drive;
  std::deque<std::size_t> in_flight;
  std::size_t next = 0;
  for (;;) {
    while (next < devices && static_cast<int>(in_flight.size()) < width && policy.ForDevice(next) == Next::Start) {
      policy.Started(next);
      in_flight.push_back(next++);
      ++drive.started;
    }
    drive.widest = std::max(drive.widest, static_cast<int>(in_flight.size()));
    drive.rounds.push_back(static_cast<int>(in_flight.size()));
    if (in_flight.empty()) break;
    for (std::size_t ends = whole_rounds ? in_flight.size() : 1; ends > 0; --ends) {
      const std::size_t index = in_flight.front();
      in_flight.pop_front();
      policy.Ended(index, outcome(index));
    }
  }
  return drive;
}

// Every device fails (a bad image, a wrong password): however wide the run,
// no more devices are started than the budget allows to fail, nor more
// than the canaries when they come first.
TEST(StartPacingTest, AFleetThatAlwaysFailsStartsNoMoreThanTheBudget) {
  struct Row {
    int max_failures, canary, bound;
  };
  const Row rows[] = {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {1, 2, 1}, {2, 2, 2}, {3, 2, 2}, {5, 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "--max-failures " << r.max_failures << " --canary " << r.canary);
    RolloutPolicy policy(r.max_failures, r.canary);
    const Drive drive = DriveFleet(policy, 1000, 1024, [](std::size_t) { return false; }, false);
    EXPECT_EQ(drive.started, r.bound);
    EXPECT_EQ(policy.ForDevice(999), Next::Never);
  }
}

// Every device succeeds: the width doubles with each round of upgrades from
// the budget up to the full width, and every device is started.
TEST(StartPacingTest, AGoodFleetDoublesToTheFullWidth) {
  struct Row {
    int max_failures, width;
    std::vector<int> first_rounds;
  };
  const Row rows[] = {
      {1, 64, {1, 2, 4, 8, 16, 32, 64, 64}},
      {3, 64, {3, 6, 12, 24, 48, 64, 64}},
      {100, 64, {64, 64}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "--max-failures " << r.max_failures << " -j " << r.width);
    RolloutPolicy policy(r.max_failures, 0);
    const Drive drive = DriveFleet(policy, 1000, r.width, [](std::size_t) { return true; }, true);
    EXPECT_EQ(drive.started, 1000);
    EXPECT_EQ(drive.widest, r.width);
    ASSERT_GE(drive.rounds.size(), r.first_rounds.size());
    EXPECT_EQ(std::vector<int>(drive.rounds.begin(), drive.rounds.begin() + static_cast<long>(r.first_rounds.size())),
              r.first_rounds);
  }
}

// Devices fail and succeed in any mix, one end at a time: the devices that
// failed or are in flight never exceed the budget plus those upgraded, and
// the run stops starting devices once the budget is spent.
TEST(StartPacingTest, FailuresStayWithinTheBudgetPlusTheUpgrades) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    for (const int max_failures : {1, 2, 5}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", --max-failures " << max_failures);
      std::mt19937 random(seed);
      const double failing = std::uniform_real_distribution<double>(0, 1)(random);
      RolloutPolicy policy(max_failures, 0);
      std::deque<std::size_t> in_flight;
      int upgraded = 0, failed = 0;
      for (std::size_t next = 0;;) {
        while (next < 500 && in_flight.size() < 256 && policy.ForDevice(next) == Next::Start) {
          policy.Started(next);
          in_flight.push_back(next++);
          ASSERT_LE(failed + static_cast<int>(in_flight.size()), max_failures + upgraded);
        }
        if (in_flight.empty()) break;
        // Any device in flight may end next.
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, in_flight.size() - 1)(random);
        const std::size_t index = in_flight[at];
        in_flight.erase(in_flight.begin() + static_cast<long>(at));
        const bool ok = std::uniform_real_distribution<double>(0, 1)(random) >= failing;
        policy.Ended(index, ok);
        ++(ok ? upgraded : failed);
        if (failed >= max_failures) {
          EXPECT_EQ(policy.ForDevice(next), Next::Never);
        }
      }
      EXPECT_LE(failed, max_failures + upgraded);
    }
  }
}

// Devices settled without a start (skipped, say) earn no room: nothing was
// sent to them, so they tell nothing of this image on this run.
TEST(StartPacingTest, DecidedDevicesEarnNoRoom) {
  RolloutPolicy policy(1, 0);
  for (std::size_t i = 0; i < 10; ++i) policy.Decided(i, true);
  EXPECT_EQ(policy.ForDevice(10), Next::Start);
  policy.Started(10);
  EXPECT_EQ(policy.ForDevice(11), Next::Wait) << "one at a time until something this run sent succeeds";
  policy.Ended(10, true);
  EXPECT_EQ(policy.ForDevice(11), Next::Start);
}

}  // namespace
}  // namespace zelquist::cli
