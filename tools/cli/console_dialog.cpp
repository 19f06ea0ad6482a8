/*
 * Shows worker notifications on a console. Post and PostEnded are the worker's side: they queue
 * under the mutex and wake the waiting main thread, notifying after the lock is released.
 * SetControlText and SetProgressPos keep the latest status and position. On a terminal both redraw
 * one line in place. Otherwise each status text is printed on its own line, and progress is only
 * stored.
 */
#include "tools/cli/console_dialog.h"

#include <algorithm>
#include <cstdio>

namespace zelquist::cli {

namespace {
constexpr int kBarWidth = 30;
}

void ConsoleDialog::Post(std::uint32_t code) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(code);
  }
  posted_.notify_one();
}

void ConsoleDialog::PostEnded() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  posted_.notify_one();
}

void ConsoleDialog::SetControlText(int, const char* text) {
  status_ = text;
  if (terminal_) {
    Redraw();
  } else {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
}

void ConsoleDialog::SetProgressPos(int, std::int32_t pos) {
  position_ = std::clamp(pos, 0, 100);  // as a bar shows it
  if (terminal_) Redraw();
}

void ConsoleDialog::Redraw() {
  char bar[kBarWidth + 1];
  // With the 30-column bar, position 50 gives 50*30/100 = 15 '#' and then 15 '.'.
  const int filled = position_ * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  // "\r" returns to the line start and "\033[K" clears the rest, so a shorter status leaves no old
  // characters behind.
  std::printf("\r\033[K[%s] %s", bar, status_.c_str());
  std::fflush(stdout);
  line_open_ = true;
}

// Closes an open progress line so that later output starts on a fresh line.
void ConsoleDialog::Finish() {
  if (line_open_) std::printf("\n");
  line_open_ = false;
  std::fflush(stdout);
}

}  // namespace zelquist::cli
