// SPDX-License-Identifier: MIT
// Plays the dialog's part on a console. The worker only queues: its
// notifications, its notes and its message boxes; the main thread handles
// them in order and is the one thread that writes the terminal. Status and
// progress go to standard error: a bar when that is a terminal, otherwise
// one line per status text. Text from the device is shown escaped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "engine/notify_effects.h"
#include "engine/upgrade_job.h"

namespace zelquist::cli {

class ConsoleDialog : public NotifyWindow, public DialogControls {
 public:
  struct Style {
    bool terminal = false;  // draw a bar on standard error
    bool quiet = false;     // no status, progress or notes
    // Off a terminal, a progress text becomes a line only at multiples of
    // this percentage (0: never; a log gets the verdict, not a hundred
    // percentages).
    int progress_step = 0;
  };
  // A bar is redrawn for progress at most this often (the last percent
  // always is).
  static constexpr std::chrono::milliseconds kRedrawGap{200};

  explicit ConsoleDialog(Style style);
  ~ConsoleDialog();
  ConsoleDialog(const ConsoleDialog&) = delete;
  ConsoleDialog& operator=(const ConsoleDialog&) = delete;

  // Worker side: queue and return. A progress code that would show nothing
  // (quiet, off a step, or a bar drawn less than kRedrawGap ago) is
  // dropped here, so the main thread is woken only to show something.
  void Post(std::uint32_t code) override;
  // Worker side: a line of information (already safe to show), in order
  // with the notifications.
  void PostNote(std::string line);
  // Worker side: an error line (already safe to show) that must be seen
  // before the worker goes on; returns once the main thread has written it.
  // status is what the journal keeps of it.
  void ShowBox(std::string line, std::string status);
  // Worker side, its last word: the run has ended.
  void PostEnded();
  // Worker side: the image's size, once loaded; the bar then shows bytes,
  // rate and time left.
  void SetImageBytes(std::int64_t bytes) { image_bytes_ = bytes; }

  // Main thread: handles what was queued, in order, until the run has ended
  // and everything queued before the end is handled. Hands each code to
  // seen; calls on_signal_ready whenever signal_fd is readable. Sleeps in
  // poll between events; no timed polling.
  void HandleUntilEnded(int signal_fd, const std::function<void(std::uint32_t)>& seen,
                        const std::function<void()>& on_signal_ready);

  // Main thread: one line on standard error between redraws of the bar.
  void Say(const std::string& line);
  // Ends a bar line on a terminal.
  void Finish();

  // The last status text (as it came) or box status, for the journal.
  const std::string& LastShown() const { return last_shown_; }

  void EnableControl(int, bool) override {}
  void SetControlText(int id, const char* text) override;
  void SetProgressPos(int id, std::int32_t pos) override;

 private:
  enum class Kind { Code, Status, Note, Box, Ended };
  struct Item {
    Kind kind;
    std::uint32_t code;
    std::string text;  // a status text as the worker posted it, a note or a box
    std::string status;
  };
  void Queue(Item item);
  bool ShowsProgress(std::uint32_t code);
  void Handle(const Item& item, const std::function<void(std::uint32_t)>& seen);
  void Redraw();

  const Style style_;
  const int wake_fd_;  // counts queued items, so the main thread sleeps in poll
  std::mutex mutex_;
  std::condition_variable box_shown_;
  std::deque<Item> queue_;
  std::uint64_t boxes_queued_ = 0;
  std::uint64_t boxes_shown_ = 0;
  // Worker side only:
  std::chrono::steady_clock::time_point bar_drawn_{};
  // Main thread only:
  bool ended_ = false;
  std::uint32_t handling_ = 0;  // the code being handled
  std::string status_;
  std::string last_shown_;
  std::int32_t position_ = 0;
  bool line_open_ = false;
  std::atomic<std::int64_t> image_bytes_{0};
  std::optional<std::chrono::steady_clock::time_point> accepted_;  // when the data phase began
};

}  // namespace zelquist::cli
