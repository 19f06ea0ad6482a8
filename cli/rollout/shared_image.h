// SPDX-License-Identifier: MIT
// The fleet's one copy of the image, as a device's process takes it. The
// fleet's process loads the file once into a memory file (StreamedImage)
// and fingerprints those very bytes; every device's process maps that file
// read-only, through a descriptor that cannot write. Once whole it is
// sealed (no write, no shrink, no grow, no new seals) for every process
// that has it, so no device is sent a byte other than the ones that were
// hashed, and the whole run holds the image once, whatever the number of
// devices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>


namespace zelquist::cli {

// The descriptor on which a device's process finds the sealed image.
inline constexpr int kSharedImageFd = 3;

// A device's side: the sealed image mapped read-only; unmapped at the end.
class MappedImage {
 public:
  // Refuses a descriptor that is not a memory file with all four seals,
  // unless the image is still arriving (the fleet seals it once it is
  // whole, before any device may send its last block).
  static std::optional<MappedImage> Map(int fd, std::string& error, bool arriving = false);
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
