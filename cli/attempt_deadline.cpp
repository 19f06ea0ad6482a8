// SPDX-License-Identifier: MIT
#include "cli/attempt_deadline.h"

namespace zelquist::cli {

// Without a limit no thread starts, so Stop() finds nothing to join and returns false.
AttemptDeadline::AttemptDeadline(std::optional<std::chrono::seconds> limit, std::function<void()> on_expiry) {
  if (!limit) return;
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  thread_ = std::thread([this, deadline, on_expiry = std::move(on_expiry)] {
    std::unique_lock lock(mutex_);
    // wait_until with a predicate returns true only when stop_ was set before the deadline, so a
    // Stop() in time ends the thread without calling on_expiry; a spurious wake-up only re-checks
    // stop_.
    if (stopped_.wait_until(lock, deadline, [this] { return stop_; })) return;
    expired_ = true;
    lock.unlock();
    on_expiry();
  });
}

AttemptDeadline::~AttemptDeadline() { Stop(); }

bool AttemptDeadline::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  // Joining also waits for an on_expiry that is still running, so once Stop() returns the callback
  // is never called.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return expired_;
}

}  // namespace zelquist::cli
