// SPDX-License-Identifier: MIT
// An image loaded while it is sent. The file is checked as an upgrade
// checks it (opened for reading only: nothing is ever written to it), then
// read piece by piece into a memory file of its size, each piece
// fingerprinted as it is copied in; at the end the memory file is sealed
// (no write, no shrink, no grow, no new seals) and the digest and the whole
// image are published together. Senders take each block as soon as its bytes are in
// (ImageArrival), the last one only once the image is whole, so the first
// datagram leaves at once whatever the image's size, and a device is never
// sent the last block of an image that was not read, copied and
// fingerprinted to its end.
//
// What the senders wait on sits in memory shared with the processes forked
// after Open: a fleet's devices send the image the fleet is still loading.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/image_arrival.h"
#include "engine/texts.h"

namespace zelquist::cli {

// What a whole image's memory file is sealed against: writes, shrinking,
// growing and any change of these seals.
inline constexpr int kImageSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The part of a load its senders see, in shared memory.
struct ImageLoadState {
  explicit ImageLoadState(std::int32_t size) : arrival(size) {}
  ImageArrival arrival;
  char sha256[65] = {};  // lower-case hex, set before the arrival is whole
};

struct LoadFailure {
  std::optional<MessageId> image;  // the image file's own problem, as an upgrade names it
  std::string system;              // otherwise: what the system refused
};

class StreamedImage {
 public:
  // The checks an upgrade makes, the memory file and the shared state;
  // nothing read yet. Nothing (and failure said) when the image cannot be
  // loaded at all.
  static std::optional<StreamedImage> Open(const char* path, LoadFailure& failure);
  StreamedImage(StreamedImage&& other) noexcept;
  StreamedImage& operator=(StreamedImage&&) = delete;
  ~StreamedImage();

  // Loads the next piece; at the end seals and publishes. False once the
  // load has ended, whole or failed (failure() then says why).
  bool LoadSome();
  // The whole load at once: true when the image is whole.
  bool LoadAll();

  std::int32_t size() const { return size_; }
  // The memory file, through a descriptor that can only read it (the one
  // to hand over); closed here.
  int fd() const { return reading_fd_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_, static_cast<std::size_t>(size_)}; }
  const ImageLoadState& state() const { return *state_; }
  bool Whole() const { return state_->arrival.IsWhole(); }
  std::string Sha256() const { return Whole() ? state_->sha256 : std::string(); }
  const LoadFailure& failure() const { return failure_; }

 private:
  struct Reading;
  StreamedImage(int file_fd, int memory_fd, int reading_fd, std::int32_t size, const std::uint8_t* bytes,
                ImageLoadState* state);
  bool Fail(std::optional<MessageId> image, std::string system);

  int file_fd_;
  int memory_fd_;   // writes the load, until it ends
  int reading_fd_;
  std::int32_t size_;
  const std::uint8_t* bytes_;  // the memory file, mapped read-only
  ImageLoadState* state_;      // in a shared mapping of its own
  std::unique_ptr<Reading> reading_;
  LoadFailure failure_;
};

}  // namespace zelquist::cli
