// Plays the dialog's part on a console: notifications are queued by the
// worker and handled in order on the main thread, where the status line
// and the progress go to standard output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "engine/notify_effects.h"
#include "engine/upgrade_job.h"

namespace zelquist::cli {

class ConsoleDialog : public NotifyWindow, public DialogControls {
 public:
  explicit ConsoleDialog(bool terminal) : terminal_(terminal) {}

  // Worker side: queue and return.
  void Post(std::uint32_t code) override;

  // Worker side, its last word: the run has ended.
  void PostEnded();

  // Main thread: handles queued codes in order until the run has ended and
  // every code posted before the end is handled. Hands each code to seen.
  template <typename Seen>
  void HandleUntilEnded(Seen seen);

  // Ends a progress line on a terminal.
  void Finish();

  void EnableControl(int, bool) override {}
  void SetControlText(int id, const char* text) override;
  void SetProgressPos(int id, std::int32_t pos) override;

 private:
  void Redraw();

  const bool terminal_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::uint32_t> queue_;
  bool ended_ = false;
  std::string status_;
  std::int32_t position_ = 0;
  bool line_open_ = false;
};

template <typename Seen>
void ConsoleDialog::HandleUntilEnded(Seen seen) {
  for (;;) {
    std::uint32_t code;
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [this] { return !queue_.empty() || ended_; });
      if (queue_.empty()) return;  // ended, and everything before the end handled
      code = queue_.front();
      queue_.pop_front();
    }
    OnUpgradeNotify(*this, code);
    seen(code);
  }
}

}  // namespace zelquist::cli
