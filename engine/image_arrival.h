// SPDX-License-Identifier: MIT
// An image that is still being read while its first blocks go out. The
// reader says how far the image is in memory; the sender waits for the
// bytes of each block before it sends it. The last block waits for the
// whole image, so a read that fails part-way never lets a device finish
// with anything but the whole file: the device is told and the transfer
// ends short.
//
// The record may sit in memory shared between processes (a fleet's
// devices read the image the fleet is still loading), so it holds only
// plain values and process-shared POSIX locks, and is never moved.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zelquist {

class ImageArrival {
 public:
  // An image of `size` bytes, none of them in memory yet.
  explicit ImageArrival(std::int32_t size);
  ~ImageArrival();
  ImageArrival(const ImageArrival&) = delete;
  ImageArrival& operator=(const ImageArrival&) = delete;

  // The reader's side. The first `bytes` bytes are in memory (never the
  // whole image: MarkWhole says that, once everything about it is settled).
  void MarkArrived(std::int32_t bytes);
  void MarkWhole();
  // The image cannot be read to its end: waiting senders give up.
  void MarkFailed();

  // The sender's side: blocks until the first `end` bytes are in memory
  // (for end == size: until the image is whole). False when they never
  // will be (the read failed) or a stop was asked for meanwhile.
  bool AwaitBytes(std::int32_t end) const;
  // Whether the first `end` bytes are in memory now, without waiting.
  bool Holds(std::int32_t end) const { return arrived_.load(std::memory_order_acquire) >= end; }
  // Whether the reader has ended, whole or not, and how.
  bool Ended() const { return state_.load(std::memory_order_acquire) != kReading; }
  bool IsWhole() const { return state_.load(std::memory_order_acquire) == kWhole; }
  bool IsFailed() const { return state_.load(std::memory_order_acquire) == kFailed; }
  std::int32_t size() const { return size_; }

 private:
  static constexpr int kReading = 0, kWhole = 1, kFailed = 2;
  void Settle(int state);

  const std::int32_t size_;
  std::atomic<std::int32_t> arrived_{0};
  std::atomic<int> state_{kReading};
  mutable pthread_mutex_t mutex_;
  mutable pthread_cond_t changed_;
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "shared between processes, the counters must not hide a lock");

}  // namespace zelquist
