// SPDX-License-Identifier: MIT
#include "engine/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace zelquist {

namespace {

enum RunState : int { kIdle, kRunning, kCancelled };
std::atomic<int> state{kIdle};
static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");

}  // namespace

int CancelWakeFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void DrainCancelWakeFd() {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(CancelWakeFd(), &value, sizeof value);
}

void BeginCancellableRun() {
  // Drain before marking the run as running, so a wake left over from an earlier request cannot
  // end this run's waits.
  DrainCancelWakeFd();
  state.store(kRunning);
}

void EndCancellableRun() {
  // Go idle first: a later request then fails without writing, and the drain below clears any
  // write made before this store.
  state.store(kIdle);
  DrainCancelWakeFd();
}

bool RequestCancel() {
  int expected = kRunning;
  // Fails only when idle; a repeated request during a cancelled run still writes the wake fd and
  // returns true.
  if (!state.compare_exchange_strong(expected, kCancelled) && expected != kCancelled) return false;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(CancelWakeFd(), &one, sizeof one);
  return true;
}

bool CancelRequested() { return state.load() == kCancelled; }

}  // namespace zelquist
