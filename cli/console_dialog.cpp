// SPDX-License-Identifier: MIT
#include "cli/console_dialog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/control_ids.h"
#include "journal/display_text.h"
#include "cli/output.h"
#include "cli/transfer_meter.h"

namespace zelquist::cli {

namespace {
constexpr int kBarWidth = 30;

bool IsProgressCode(std::uint32_t code) { return code >= UPG_PROGRESS_FIRST && code < UPG_PROGRESS_QUIET; }
// What the worker posts as a transfer goes on: a percentage.
bool IsPercent(std::uint32_t code) { return code >= UPG_PROGRESS_FIRST && code <= UPG_PROGRESS_LAST; }
}  // namespace

ConsoleDialog::ConsoleDialog(Style style)
    : style_(style), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConsoleDialog::~ConsoleDialog() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConsoleDialog::Queue(Item item) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool ConsoleDialog::ShowsProgress(std::uint32_t code) {
  if (style_.quiet) return false;
  // Off a terminal: every progress_step-th percentage as a line, or none.
  if (!style_.terminal)
    return style_.progress_step > 0 && code % static_cast<std::uint32_t>(style_.progress_step) == 0;
  const auto now = std::chrono::steady_clock::now();
  if (code != UPG_PROGRESS_LAST && now - bar_drawn_ < kRedrawGap) return false;
  bar_drawn_ = now;
  return true;
}

void ConsoleDialog::Post(std::uint32_t code) {
  if (IsPercent(code) && !ShowsProgress(code)) return;
  if (code == UPG_STATUS_TEXT) {
    // Taken now, on the worker thread right after it wrote the text: read
    // later, a quick next try would already have replaced it.
    char text[STATUS_SIZE];
    StatusTextSnapshot(text);
    Queue({Kind::Status, code, text, {}});
    return;
  }
  Queue({Kind::Code, code, {}, {}});
}

void ConsoleDialog::PostNote(std::string line) { Queue({Kind::Note, 0, std::move(line), {}}); }

void ConsoleDialog::PostEnded() { Queue({Kind::Ended, 0, {}, {}}); }

void ConsoleDialog::ShowBox(std::string line, std::string status) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = ++boxes_queued_;
  }
  Queue({Kind::Box, 0, std::move(line), std::move(status)});
  std::unique_lock lock(mutex_);
  box_shown_.wait(lock, [&] { return boxes_shown_ >= ticket; });
}

void ConsoleDialog::HandleUntilEnded(int signal_fd, const std::function<void(std::uint32_t)>& seen,
                                     const std::function<void()>& on_signal_ready) {
  auto handle_queued = [&] {
    std::deque<Item> items;
    {
      std::lock_guard lock(mutex_);
      items.swap(queue_);
    }
    for (const Item& item : items) Handle(item, seen);
  };
  while (!ended_) {
    handle_queued();
    if (ended_) break;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR: look again
    if (fds[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    if (fds[1].revents) {
      // What the worker posted before the signal (its acceptance, say) is
      // handled first, so the stop rules see the phase the upload is in.
      handle_queued();
      on_signal_ready();
    }
  }
}

void ConsoleDialog::Handle(const Item& item, const std::function<void(std::uint32_t)>& seen) {
  switch (item.kind) {
    case Kind::Code:
      if (item.code == UPG_ACCEPTED) accepted_ = std::chrono::steady_clock::now();
      handling_ = item.code;
      OnUpgradeNotify(*this, item.code);
      handling_ = 0;
      seen(item.code);
      break;
    case Kind::Status:
      SetControlText(IDC_STATUS, item.text.c_str());
      seen(item.code);
      break;
    case Kind::Note:
      if (!style_.quiet) Say(item.text);
      break;
    case Kind::Box: {
      Say(item.text);  // an error: shown even when quiet
      last_shown_ = item.status;
      {
        std::lock_guard lock(mutex_);
        ++boxes_shown_;
      }
      box_shown_.notify_all();
      break;
    }
    case Kind::Ended:
      ended_ = true;
      break;
  }
}

void ConsoleDialog::SetControlText(int, const char* text) {
  status_ = journal::EscapeForTerminal(text);
  last_shown_ = text;  // the journal keeps it as it came, JSON-escaped
  if (style_.quiet) return;
  if (style_.terminal) {
    Redraw();
    return;
  }
  WriteAll(STDERR_FILENO, status_ + "\n");
}

void ConsoleDialog::SetProgressPos(int, std::int32_t pos) {
  position_ = std::clamp(pos, 0, 100);  // as a bar shows it
  // A progress code's text follows at once and redraws the bar then.
  if (style_.terminal && !style_.quiet && !IsProgressCode(handling_)) Redraw();
}

void ConsoleDialog::Redraw() {
  std::string line = "\r\033[K[";
  const int filled = position_ * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; ++i) line += i < filled ? '#' : '.';
  line += "] ";
  // Bytes follow the percentage the worker reports; the rate counts from
  // the device's acceptance.
  if (const std::int64_t total = image_bytes_; total > 0 && accepted_) {
    const std::int64_t done = total * position_ / 100;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *accepted_).count();
    line += TransferMeter(done, total, seconds) + "  ";
  }
  line += status_;
  WriteAll(STDERR_FILENO, line);
  line_open_ = true;
}

void ConsoleDialog::Say(const std::string& line) {
  const bool redraw = line_open_;
  Finish();
  WriteAll(STDERR_FILENO, line.empty() || line.back() != '\n' ? line + "\n" : line);
  if (redraw) Redraw();
}

void ConsoleDialog::Finish() {
  if (line_open_) WriteAll(STDERR_FILENO, "\n");
  line_open_ = false;
}

}  // namespace zelquist::cli
