// SPDX-License-Identifier: MIT
#include "cli/rollout/shared_image.h"

#include "cli/streamed_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelquist::cli {

namespace {


std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<MappedImage> MappedImage::Map(int fd, std::string& error, bool arriving) {
  struct stat st {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (!arriving && (seals & kImageSeals) != kImageSeals) || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    error = "the image handed over is not a sealed memory file";
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Mapped, not populated: a device at the start of its image must not
  // wait for the whole image to be faulted in (the pages are already in
  // memory, shared; each is mapped when the send first reads it).
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    error = SystemError("cannot map the shared image");
    return std::nullopt;
  }
  return MappedImage(static_cast<const std::uint8_t*>(data), size);
}

MappedImage::MappedImage(MappedImage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedImage::~MappedImage() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace zelquist::cli
