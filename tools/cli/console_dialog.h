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

  // Main thread: handles queued codes until `finished` is true and the
  // queue is empty. Returns the codes seen, in order, via the callback.
  template <typename Finished, typename Seen>
  void HandleUntil(Finished finished, Seen seen);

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
  std::string status_;
  std::int32_t position_ = 0;
  bool line_open_ = false;
};

template <typename Finished, typename Seen>
void ConsoleDialog::HandleUntil(Finished finished, Seen seen) {
  for (;;) {
    std::uint32_t code;
    {
      std::unique_lock lock(mutex_);
      posted_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !queue_.empty(); });
      if (queue_.empty()) {
        if (finished()) return;
        continue;
      }
      code = queue_.front();
      queue_.pop_front();
    }
    OnUpgradeNotify(*this, code);
    seen(code);
  }
}

}  // namespace zelquist::cli
