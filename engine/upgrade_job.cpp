// SPDX-License-Identifier: MIT
#include "engine/upgrade_job.h"

#include <cstring>
#include <mutex>

namespace zelquist {

// The one record the worker and the dialog share.
UpgradeJobRecord UpgradeJob;

namespace {
std::mutex status_mutex;
}

void PostUpgradeNotify(std::uint32_t code) {
  // A null window drops the code.
  if (NotifyWindow* window = UpgradeJob.hNotifyWnd.load()) window->Post(code);
}

void SetStatusText(const char* text, std::size_t len) {
  std::size_t n = 0;
  while (n < len && n + 1 < STATUS_SIZE && text[n] != '\0') ++n;
  std::lock_guard lock(status_mutex);
  // memmove lets text point into szStatus itself.
  std::memmove(UpgradeJob.szStatus, text, n);
  UpgradeJob.szStatus[n] = '\0';
}

void SetStatusText(const char* text) { SetStatusText(text, std::strlen(text)); }

void StatusTextSnapshot(char (&out)[STATUS_SIZE]) {
  std::lock_guard lock(status_mutex);
  // All 256 bytes are copied under the lock the writer takes.
  std::memcpy(out, UpgradeJob.szStatus, STATUS_SIZE);
}

}  // namespace zelquist
