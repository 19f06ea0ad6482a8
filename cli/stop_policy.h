// SPDX-License-Identifier: MIT
// What a stop signal does to the upgrade in progress. Before the device
// has accepted the request nothing has been written, and one signal stops
// at once (as the dialog's Close does). While the image is written, a stop
// may leave the device without firmware: the first SIGINT or SIGTERM only
// warns, a second within 5 s stops; SIGHUP (a lost session) is ignored.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zelquist::cli {

class StopPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // say: shows a warning line; cancel: stops the run in progress.
  StopPolicy(std::function<void(const std::string&)> say, std::function<void()> cancel)
      : say_(std::move(say)), cancel_(std::move(cancel)) {}

  // The device accepted the request: the image is being written from now.
  void Accepted() { writing_ = true; }
  void OnSignal(int signal, Clock::time_point now = Clock::now());
  // The signal that stopped the run, 0 when none did.
  int StoppedBy() const { return stopped_by_; }

 private:
  std::function<void(const std::string&)> say_;
  std::function<void()> cancel_;
  bool writing_ = false;
  int stopped_by_ = 0;
  bool warned_ = false;
  Clock::time_point warned_at_{};
};

}  // namespace zelquist::cli
