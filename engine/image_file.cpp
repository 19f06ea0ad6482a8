// SPDX-License-Identifier: MIT
#include "engine/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "private_files/private_files.h"

namespace zelquist {

void FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

namespace {

// A file with no write permission at all counts as marked read-only and is
// refused even for a user whom the system would let write it.
bool MarkedReadOnly(const struct stat& st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// A big image is read into memory that the system may back with large
// pages where it offers them: a fraction of the page faults, which on a
// busy host made the load of a 1 GiB image take seconds longer.
void PreferLargePages(std::uint8_t* bytes, std::size_t size) {
#ifdef MADV_HUGEPAGE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes) + page - 1) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(bytes) + size;
  if (end > begin + (2u << 20)) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)bytes;
  (void)size;
#endif
}

}  // namespace

OpenedImage OpenImageFile(const char* path) {
  // Read and write access to an existing file only, as the device's image
  // must be one the user may change; nothing is ever written to it.
  files::Descriptor file(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || MarkedReadOnly(st))
    return {MessageId::FileOpenError};

  const off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0) return {MessageId::FileReadError};
  if (end > std::numeric_limits<std::int32_t>::max()) return {MessageId::FileTooLarge};
  if (end == 0) return {MessageId::ImageEmpty};
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return {MessageId::FileReadError};
  return {std::nullopt, file.release(), static_cast<std::int32_t>(end)};
}

std::optional<MessageId> ReadImageBytes(int fd, std::uint8_t* to, std::int32_t size) {
  std::int32_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, to + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MessageId::FileReadError;  // shrank or failed: never send zeros as image
    done += static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

std::optional<MessageId> ReadImageFile(const char* path,
                                       const std::function<std::uint8_t*(std::int32_t size)>& place) {
  const OpenedImage opened = OpenImageFile(path);
  if (opened.failure) return opened.failure;
  const files::Descriptor file(opened.fd);
  std::uint8_t* const bytes = place(opened.size);
  if (!bytes) return MessageId::OutOfMemory;
  return ReadImageBytes(file.get(), bytes, opened.size);
}

LoadedImage LoadImageFile(const char* path) {
  ImageBuffer bytes;
  std::int32_t size = 0;
  const std::optional<MessageId> failure = ReadImageFile(path, [&](std::int32_t n) {
    bytes.reset(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(n), 1)));
    if (bytes) PreferLargePages(bytes.get(), static_cast<std::size_t>(n));
    size = n;
    return bytes.get();
  });
  if (failure) return {failure, nullptr, 0};
  return {std::nullopt, std::move(bytes), size};
}

}  // namespace zelquist
