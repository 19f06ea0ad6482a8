// SPDX-License-Identifier: MIT
#include "cli/streamed_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/image_file.h"
#include "journal/image_digest.h"

namespace zelquist::cli {

namespace {

// Big enough that a piece costs little besides its copy and its hash,
// small enough that the first blocks are in long before the device has
// answered the request.
constexpr std::int32_t kPieceBytes = 1 << 20;

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// What only the loading process needs: the next offset, the piece buffer
// and the running digest.
struct StreamedImage::Reading {
  std::int32_t done = 0;
  std::vector<std::uint8_t> piece;
  journal::Sha256Stream digest;
};

std::optional<StreamedImage> StreamedImage::Open(const char* path, LoadFailure& failure) {
  // Only read: the memory file is what is sent, sealed against any change.
  const OpenedImage opened = OpenImageFile(path, ImageAccess::ReadOnly);
  if (opened.failure) {
    failure.image = opened.failure;
    return std::nullopt;
  }
  auto fail = [&](const char* what, int memory_fd) {
    failure.system = SystemError(what);
    if (memory_fd >= 0) ::close(memory_fd);
    ::close(opened.fd);
    return std::nullopt;
  };
  const int memory_fd = ::memfd_create("zelquist-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory_fd < 0) return fail("cannot create the shared image", -1);
  if (::ftruncate(memory_fd, opened.size) != 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      ::close(memory_fd);
      ::close(opened.fd);
      failure.image = MessageId::OutOfMemory;
      return std::nullopt;
    }
    return fail("cannot size the shared image", memory_fd);
  }
  // Everything but the load itself reads the image through a descriptor
  // that cannot write: a shared mapping of a writable one would keep the
  // write seal off, even one mapped for reading only.
  const int reading_fd = ::open(("/proc/self/fd/" + std::to_string(memory_fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (reading_fd < 0) return fail("cannot open the shared image for reading", memory_fd);
  void* bytes = ::mmap(nullptr, static_cast<std::size_t>(opened.size), PROT_READ, MAP_SHARED, reading_fd, 0);
  if (bytes == MAP_FAILED) {
    ::close(reading_fd);
    return fail("cannot map the shared image", memory_fd);
  }
  void* shared = ::mmap(nullptr, sizeof(ImageLoadState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    ::munmap(bytes, static_cast<std::size_t>(opened.size));
    ::close(reading_fd);
    return fail("cannot share the image's state", memory_fd);
  }
  return StreamedImage(opened.fd, memory_fd, reading_fd, opened.size, static_cast<const std::uint8_t*>(bytes),
                       new (shared) ImageLoadState(opened.size));
}

StreamedImage::StreamedImage(int file_fd, int memory_fd, int reading_fd, std::int32_t size,
                             const std::uint8_t* bytes, ImageLoadState* state)
    : file_fd_(file_fd), memory_fd_(memory_fd), reading_fd_(reading_fd), size_(size), bytes_(bytes), state_(state),
      reading_(std::make_unique<Reading>()) {}

StreamedImage::StreamedImage(StreamedImage&& other) noexcept
    : file_fd_(std::exchange(other.file_fd_, -1)), memory_fd_(std::exchange(other.memory_fd_, -1)),
      reading_fd_(std::exchange(other.reading_fd_, -1)),
      size_(std::exchange(other.size_, 0)), bytes_(std::exchange(other.bytes_, nullptr)),
      state_(std::exchange(other.state_, nullptr)), reading_(std::move(other.reading_)),
      failure_(std::move(other.failure_)) {}

StreamedImage::~StreamedImage() {
  if (file_fd_ >= 0) ::close(file_fd_);
  if (memory_fd_ >= 0) ::close(memory_fd_);
  if (reading_fd_ >= 0) ::close(reading_fd_);
  if (bytes_) ::munmap(const_cast<std::uint8_t*>(bytes_), static_cast<std::size_t>(size_));
  if (state_) {
    state_->~ImageLoadState();
    ::munmap(state_, sizeof(ImageLoadState));
  }
}

bool StreamedImage::Fail(std::optional<MessageId> image, std::string system) {
  failure_ = {image, std::move(system)};
  reading_.reset();
  ::close(std::exchange(file_fd_, -1));
  ::close(std::exchange(memory_fd_, -1));
  state_->arrival.MarkFailed();
  return false;
}

bool StreamedImage::LoadSome() {
  if (!reading_) return false;
  Reading& r = *reading_;
  if (r.done < size_) {
    const std::int32_t n = std::min(kPieceBytes, size_ - r.done);
    r.piece.resize(static_cast<std::size_t>(n));
    if (const std::optional<MessageId> why = ReadImageBytes(file_fd_, r.piece.data(), n)) return Fail(why, {});
    for (std::int32_t written = 0; written < n;) {
      const ssize_t w = ::pwrite(memory_fd_, r.piece.data() + written, static_cast<std::size_t>(n - written),
                                 r.done + written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(MessageId::OutOfMemory, {});  // the memory file could not take it
      written += static_cast<std::int32_t>(w);
    }
    // Fingerprinted as written, while still in the cache: the memory file
    // holds exactly these bytes (nothing else ever writes it, and it is
    // sealed before the digest is published), the ones the devices read.
    r.digest.Add({r.piece.data(), static_cast<std::size_t>(n)});
    r.done += n;
    state_->arrival.MarkArrived(r.done);
    return true;
  }
  if (::fcntl(memory_fd_, F_ADD_SEALS, kImageSeals) != 0) return Fail(std::nullopt, SystemError("cannot seal the shared image"));
  const std::string digest = r.digest.Finish();
  if (digest.size() != sizeof state_->sha256 - 1) return Fail(std::nullopt, "cannot fingerprint the image");
  digest.copy(state_->sha256, digest.size());
  reading_.reset();
  ::close(std::exchange(file_fd_, -1));
  ::close(std::exchange(memory_fd_, -1));  // nothing writes it any more
  state_->arrival.MarkWhole();
  return false;
}

bool StreamedImage::LoadAll() {
  while (LoadSome()) {
  }
  return Whole();
}

}  // namespace zelquist::cli
