#include "engine/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace zelquist {

namespace {
std::atomic<bool> requested{false};

int EventFd() {
  // Created on first use and kept for the life of the process.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
}  // namespace

void RequestCancel() {
  requested.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(EventFd(), &one, sizeof one);
}

void ClearCancel() {
  requested.store(false);
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(EventFd(), &value, sizeof value);
}

bool CancelRequested() { return requested.load(); }

int CancelWakeFd() { return EventFd(); }

}  // namespace zelquist
