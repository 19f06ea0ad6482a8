// SPDX-License-Identifier: MIT
// Records every posted notification, with the status text as it stood when
// UPG_STATUS_TEXT was posted.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "engine/upgrade_job.h"

namespace zelquist::testing {

// The text is captured only for UPG_STATUS_TEXT and is empty otherwise, so the defaulted ==
// compares text only where it carries meaning.
struct Posted {
  std::uint32_t code;
  std::string text;  // for UPG_STATUS_TEXT only
  bool operator==(const Posted&) const = default;
};

class NotifyRecorder : public NotifyWindow {
 public:
  // Construction makes this recorder the job's notification target and destruction clears it. A
  // later recorder replaces an earlier one, and destroying either leaves no target.
  NotifyRecorder() { UpgradeJob.hNotifyWnd.store(this); }
  ~NotifyRecorder() { UpgradeJob.hNotifyWnd.store(nullptr); }

  void Post(std::uint32_t code) override {
    std::lock_guard lock(mutex_);
    // The status text is copied at post time, unlike the handler, which reads it only when
    // handling.
    posted_.push_back({code, code == UPG_STATUS_TEXT ? std::string(UpgradeJob.szStatus) : std::string()});
    // The hook runs while the mutex is held, so calling Codes, Clear or OnPost from inside it
    // would relock the same non-recursive mutex.
    if (on_post_) on_post_(code);
  }

  // Called on the poster's thread with every code, while set.
  void OnPost(std::function<void(std::uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    on_post_ = std::move(hook);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    posted_.clear();
  }

  std::vector<Posted> Codes() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers such as Texts() iterate without holding the lock.
    return posted_;
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Posted& p : Codes())
      if (p.code == UPG_STATUS_TEXT) texts.push_back(p.text);
    return texts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  std::function<void(std::uint32_t)> on_post_;
};

// GoogleTest uses this overload to print a Posted value in assertion failure messages.
inline void PrintTo(const Posted& p, std::ostream* os) {
  *os << p.code;
  if (p.code == UPG_STATUS_TEXT) *os << " \"" << p.text << '"';
}

inline Posted StatusPost(std::string text) { return {UPG_STATUS_TEXT, std::move(text)}; }
inline Posted CodePost(std::uint32_t code) { return {code, {}}; }

}  // namespace zelquist::testing
