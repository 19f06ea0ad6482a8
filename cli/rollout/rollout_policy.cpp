// SPDX-License-Identifier: MIT
#include "cli/rollout/rollout_policy.h"

#include "cli/rollout/start_pacing.h"

namespace zelquist::cli {

RolloutPolicy::RolloutPolicy(std::optional<int> max_failures, int canary)
    : max_failures_(max_failures), canary_(canary > 0 ? static_cast<std::size_t>(canary) : 0) {}

RolloutPolicy::Next RolloutPolicy::ForDevice(std::size_t index) const {
  if (WhyNotStarted()) return Next::Never;
  // The budget's pacing comes before the canaries, so even a canary waits while the devices in
  // flight fill what the budget allows.
  if (max_failures_ && in_flight_ >= InFlightAllowed(*max_failures_, failures_, upgraded_)) return Next::Wait;
  // With canary_ 0, the count 0 >= 0 holds from the start; otherwise each device past the canaries
  // waits until all canary_ have succeeded.
  if (index < canary_ || canaries_succeeded_ >= canary_) return Next::Start;
  return Next::Wait;
}

void RolloutPolicy::Started(std::size_t) { ++in_flight_; }

void RolloutPolicy::Ended(std::size_t index, bool succeeded) {
  --in_flight_;
  // Only a started success earns room; Decided never touches upgraded_.
  if (succeeded) ++upgraded_;
  Decided(index, succeeded);
}

void RolloutPolicy::Decided(std::size_t index, bool succeeded) {
  if (!succeeded) ++failures_;
  // A single canary failure sets canary_failed_ for good, and from then on ForDevice answers
  // Never.
  if (index < canary_) (succeeded ? ++canaries_succeeded_ : canary_failed_ = true);
}

const char* RolloutPolicy::WhyNotStarted() const {
  if (canary_failed_) return "not started: a canary device failed";
  // With max_failures 0, failures_ 0 >= 0 already holds, so no device ever starts.
  if (max_failures_ && failures_ >= *max_failures_) return "not started: the failure budget is spent";
  return nullptr;
}

const char* RolloutPolicy::ReasonNotStarted() const {
  if (canary_failed_) return "canary_failed";
  if (max_failures_ && failures_ >= *max_failures_) return "failure_budget";
  return nullptr;
}

}  // namespace zelquist::cli
