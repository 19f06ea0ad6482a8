// SPDX-License-Identifier: MIT
// The one process-wide upgrade record and the notifications from the worker
// to whatever plays the dialog's part.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelquist {

inline constexpr std::int32_t DEFAULT_REPEAT_TIMES = 3;

// Notification codes, as the receiver sees them (unsigned 32-bit).
inline constexpr std::uint32_t UPG_ACCEPTED = 0;
inline constexpr std::uint32_t UPG_PROGRESS_FIRST = 1;
inline constexpr std::uint32_t UPG_PROGRESS_LAST = 100;
inline constexpr std::uint32_t UPG_SUCCESS = 101;
inline constexpr std::uint32_t UPG_READY = 102;
inline constexpr std::uint32_t UPG_POWER_CYCLE = 103;
inline constexpr std::uint32_t UPG_PROGRESS_QUIET = 200;
inline constexpr std::uint32_t UPG_STATUS_TEXT = 0xFFFFFFFFu;  // -1
inline constexpr std::uint32_t UPG_FAILED = 0xFFFFFFFEu;       // -2

// The receiving end of notifications. The user-interface side installs one;
// Post must queue the code and return at once, and the receiver handles the
// codes one at a time, in the order posted, on its own thread.
class NotifyWindow {
 public:
  virtual void Post(std::uint32_t code) = 0;

 protected:
  ~NotifyWindow() = default;
};

inline constexpr std::size_t STATUS_SIZE = 256;
inline constexpr std::size_t TARGET_IP_SIZE = 256;
inline constexpr std::size_t PASSWORD_SIZE = 128;
inline constexpr std::size_t TARGET_FILE_SIZE = 256;

struct UpgradeJobRecord {
  // Read afresh at every post, written by the dialog on each Upgrade press.
  std::atomic<NotifyWindow*> hNotifyWnd{nullptr};
  // Written on the worker thread only (through SetStatusText) and handed to
  // the dialog through StatusTextSnapshot.
  char szStatus[STATUS_SIZE] = {};
  char szTargetIp[TARGET_IP_SIZE] = {};
  char szPassword[PASSWORD_SIZE] = {};
  char szTargetFile[TARGET_FILE_SIZE] = {};
  std::int32_t nRepeatTimes = DEFAULT_REPEAT_TIMES;
};

extern UpgradeJobRecord UpgradeJob;

// Posts one code to hNotifyWnd; never waits, never fails loudly.
void PostUpgradeNotify(std::uint32_t code);

// Replaces szStatus with at most 255 bytes of text (cut at the first NUL or
// at len), always NUL-terminated.
void SetStatusText(const char* text, std::size_t len);
void SetStatusText(const char* text);

// Copies szStatus as it stands now into out (STATUS_SIZE bytes), so a
// receiver never reads a text the worker is rewriting.
void StatusTextSnapshot(char (&out)[STATUS_SIZE]);

// Copies a text into a fixed field only when it fits whole, with its NUL.
// A value that does not fit leaves the field as it was and returns false:
// an input is refused, never shortened into another one.
template <std::size_t N>
bool CopyWhole(char (&field)[N], std::string_view text) {
  if (text.size() >= N || text.find('\0') != std::string_view::npos) return false;
  text.copy(field, text.size());
  field[text.size()] = '\0';
  return true;
}

}  // namespace zelquist
