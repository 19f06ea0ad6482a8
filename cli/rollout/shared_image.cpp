// SPDX-License-Identifier: MIT
#include "cli/rollout/shared_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/image_file.h"
#include "journal/image_digest.h"

namespace zelquist::cli {

namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<SealedImage> SealImageFile(const char* path, SealFailure& failure) {
  const int fd = ::memfd_create("zelquist-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    failure.system = SystemError("cannot create the shared image");
    return std::nullopt;
  }
  SealedImage sealed{fd, 0, {}};
  auto fail = [&](std::string why) {
    if (failure.system.empty()) failure.system = std::move(why);
    ::close(fd);
    return std::nullopt;
  };
  // Read straight into the memory file: the image is never held twice.
  void* mapped = MAP_FAILED;
  failure.image = ReadImageFile(path, [&](std::int32_t size) -> std::uint8_t* {
    if (::ftruncate(fd, size) != 0) return nullptr;
    mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return nullptr;
    sealed.size = size;
    return static_cast<std::uint8_t*>(mapped);
  });
  if (mapped != MAP_FAILED) {
    if (!failure.image)
      sealed.sha256 = journal::Sha256Hex({static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(sealed.size)});
    ::munmap(mapped, static_cast<std::size_t>(sealed.size));  // a writable mapping would block the write seal
  }
  if (failure.image) return fail({});
  if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) return fail(SystemError("cannot seal the shared image"));
  return sealed;
}

std::optional<MappedImage> MappedImage::Map(int fd, std::string& error) {
  struct stat st {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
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
