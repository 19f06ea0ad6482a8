// SPDX-License-Identifier: MIT
#include "engine/image_arrival.h"

#include <time.h>

#include "engine/cancel_signal.h"

namespace zelquist {

namespace {

// A sender waits for bytes only when the network outruns the disk; a stop
// asked for meanwhile is seen within this slice (a signal handler may ask
// for it, and cannot wake a condition variable).
constexpr long kStopCheckNs = 50'000'000;

}  // namespace

ImageArrival::ImageArrival(std::int32_t size) : size_(size) {
  pthread_mutexattr_t mutex_attr;
  pthread_mutexattr_init(&mutex_attr);
  pthread_mutexattr_setpshared(&mutex_attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&mutex_, &mutex_attr);
  pthread_mutexattr_destroy(&mutex_attr);
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setpshared(&cond_attr, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  pthread_cond_init(&changed_, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
}

ImageArrival::~ImageArrival() {
  pthread_cond_destroy(&changed_);
  pthread_mutex_destroy(&mutex_);
}

void ImageArrival::MarkArrived(std::int32_t bytes) {
  // The last byte is held back for MarkWhole.
  if (bytes >= size_) bytes = size_ - 1;
  pthread_mutex_lock(&mutex_);
  if (bytes > arrived_.load(std::memory_order_relaxed)) arrived_.store(bytes, std::memory_order_release);
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&mutex_);
}

void ImageArrival::Settle(int state) {
  pthread_mutex_lock(&mutex_);
  if (state_.load(std::memory_order_relaxed) == kReading) {
    if (state == kWhole) arrived_.store(size_, std::memory_order_release);
    state_.store(state, std::memory_order_release);
  }
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&mutex_);
}

void ImageArrival::MarkWhole() { Settle(kWhole); }
void ImageArrival::MarkFailed() { Settle(kFailed); }

bool ImageArrival::AwaitBytes(std::int32_t end) const {
  if (arrived_.load(std::memory_order_acquire) >= end) return true;  // the usual case: no lock
  pthread_mutex_lock(&mutex_);
  bool ready;
  for (;;) {
    ready = arrived_.load(std::memory_order_acquire) >= end;
    if (ready || state_.load(std::memory_order_acquire) == kFailed || CancelRequested()) break;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kStopCheckNs;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    pthread_cond_timedwait(&changed_, &mutex_, &until);
  }
  pthread_mutex_unlock(&mutex_);
  return ready;
}

}  // namespace zelquist
