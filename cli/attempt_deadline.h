// SPDX-License-Identifier: MIT
// --max-time: one device's attempt ends when its time is up, whatever phase
// it is in, as a stop would end it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zelquist::cli {

// The reason of an attempt that --max-time ended (a stop by a signal is
// cancelled or interrupted).
inline constexpr char kReasonMaxTime[] = "max_time";

class AttemptDeadline {
 public:
  // Calls on_expiry once, on a thread of its own, when limit has passed
  // before Stop(); without a limit never.
  AttemptDeadline(std::optional<std::chrono::seconds> limit, std::function<void()> on_expiry);
  ~AttemptDeadline();
  AttemptDeadline(const AttemptDeadline&) = delete;
  AttemptDeadline& operator=(const AttemptDeadline&) = delete;

  // The attempt has ended: no expiry from now on. Returns whether it had
  // expired before.
  bool Stop();

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  bool expired_ = false;
  std::thread thread_;
};

}  // namespace zelquist::cli
