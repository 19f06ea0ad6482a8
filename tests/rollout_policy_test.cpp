// SPDX-License-Identifier: MIT
// Which device of a fleet may start next: the canaries go first, the rest
// only once every canary has succeeded, however long the last one takes.
#include "cli/rollout/rollout_policy.h"

#include <gtest/gtest.h>

namespace zelquist::cli {
namespace {

using Next = RolloutPolicy::Next;

TEST(RolloutPolicyTest, TheRestWaitForTheSlowestCanary) {
  RolloutPolicy policy(std::nullopt, 2);
  EXPECT_EQ(policy.ForDevice(0), Next::Start);
  EXPECT_EQ(policy.ForDevice(1), Next::Start);
  EXPECT_EQ(policy.ForDevice(2), Next::Wait);
  policy.Ended(0, true);
  EXPECT_EQ(policy.ForDevice(2), Next::Wait) << "the second canary is still running";
  policy.Ended(1, true);
  EXPECT_EQ(policy.ForDevice(2), Next::Start);
}

TEST(RolloutPolicyTest, AFailedCanaryOrASpentBudgetStartsNoMore) {
  RolloutPolicy canary(std::nullopt, 2);
  canary.Ended(1, false);
  EXPECT_EQ(canary.ForDevice(2), Next::Never);
  RolloutPolicy budget(1, 0);
  EXPECT_EQ(budget.ForDevice(0), Next::Start);
  budget.Ended(0, false);
  EXPECT_EQ(budget.ForDevice(1), Next::Never);
}

}  // namespace
}  // namespace zelquist::cli
