// SPDX-License-Identifier: MIT
// The fleet's one copy of the image. The fleet's process reads the file once
// into a sealed memory file and fingerprints those very bytes; every
// device's process maps that file read-only. The seals (no write, no
// shrink, no grow, no new seals) hold for every process that has it, so
// no device is sent a byte other than the ones that were hashed, and the
// whole run holds the image once, whatever the number of devices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/texts.h"

namespace zelquist::cli {

// The descriptor on which a device's process finds the sealed image.
inline constexpr int kSharedImageFd = 3;

// The fleet's side: the sealed memory file with the image in it.
struct SealedImage {
  int fd = -1;  // the caller closes it
  std::int32_t size = 0;
  std::string sha256;  // lower-case hex of exactly the sealed bytes
};
struct SealFailure {
  std::optional<MessageId> image;  // the image file's own problem, as an upgrade names it
  std::string system;              // otherwise: what the system refused
};
std::optional<SealedImage> SealImageFile(const char* path, SealFailure& failure);

// A device's side: the sealed image mapped read-only; unmapped at the end.
class MappedImage {
 public:
  // Refuses a descriptor that is not a memory file with all four seals.
  static std::optional<MappedImage> Map(int fd, std::string& error);
  MappedImage(MappedImage&& other) noexcept;
  MappedImage& operator=(MappedImage&&) = delete;
  ~MappedImage();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedImage(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace zelquist::cli
