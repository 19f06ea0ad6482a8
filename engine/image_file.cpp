// SPDX-License-Identifier: MIT
#include "engine/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "private_files/private_files.h"

namespace zelquist {

void FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

namespace {

// A file with no write permission at all counts as marked read-only and is
// refused even for a user whom the system would let write it.
bool MarkedReadOnly(const struct stat& st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

#ifdef __linux__
// File systems whose files the kernel makes up as they are read: their size
// says nothing of what a read gives (0 for /proc/self/status, a page for
// most of /sys), so no image is ever taken from one.
constexpr unsigned long kMadeUpFileSystems[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x62656570,  // configfs
    0xde5e81e4,  // efivarfs
};
bool OnMadeUpFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return std::find(std::begin(kMadeUpFileSystems), std::end(kMadeUpFileSystems),
                   static_cast<unsigned long>(fs.f_type)) != std::end(kMadeUpFileSystems);
}
#else
bool OnMadeUpFileSystem(int) { return false; }
#endif

// A file that says it holds nothing yet gives bytes is made up as it is
// read, wherever it lives.
bool EmptyButReadable(int fd) {
  std::uint8_t byte;
  return ::pread(fd, &byte, 1, 0) > 0;
}

constexpr char kNotFixedSize[] = "not a regular file of fixed size";

// What the checks found: the open file (the caller's to close) and its
// size, or the box to show and the cause in the system's words.
struct Examined {
  std::optional<MessageId> failure;
  std::string cause;
  int fd = -1;
  std::int32_t size = 0;
};

Examined Fail(MessageId box, std::string cause) { return {box, std::move(cause)}; }

Examined Examine(const char* path, ImageAccess access) {
  // An existing file only; read and write access when the image must be one
  // the user may change, though nothing is ever written to it.
  const int mode = access == ImageAccess::ReadWrite ? O_RDWR : O_RDONLY;
  files::Descriptor file(::open(path, mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return Fail(MessageId::FileOpenError, std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(MessageId::FileOpenError, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Fail(MessageId::FileOpenError, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode) || OnMadeUpFileSystem(file.get())) return Fail(MessageId::FileOpenError, kNotFixedSize);
  if (access == ImageAccess::ReadWrite && MarkedReadOnly(st)) return Fail(MessageId::FileOpenError, "marked read-only");

  const off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0) return Fail(MessageId::FileReadError, std::strerror(errno));
  if (end > std::numeric_limits<std::int32_t>::max())
    return Fail(MessageId::FileTooLarge, std::to_string(end) + " bytes, at most " +
                                             std::to_string(std::numeric_limits<std::int32_t>::max()));
  if (end == 0) {
    if (EmptyButReadable(file.get())) return Fail(MessageId::FileOpenError, kNotFixedSize);
    return Fail(MessageId::ImageEmpty, "0 bytes");
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return Fail(MessageId::FileReadError, std::strerror(errno));
  return {std::nullopt, {}, file.release(), static_cast<std::int32_t>(end)};
}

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

OpenedImage OpenImageFile(const char* path, ImageAccess access) {
  const Examined examined = Examine(path, access);
  return {examined.failure, examined.fd, examined.size};
}

std::string ImageOpenProblem(const char* path, ImageAccess access) {
  const Examined examined = Examine(path, access);
  const files::Descriptor close_it(examined.fd);
  return examined.cause;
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

std::optional<MessageId> ReadImageFile(const char* path, ImageAccess access,
                                       const std::function<std::uint8_t*(std::int32_t size)>& place) {
  const OpenedImage opened = OpenImageFile(path, access);
  if (opened.failure) return opened.failure;
  const files::Descriptor file(opened.fd);
  std::uint8_t* const bytes = place(opened.size);
  if (!bytes) return MessageId::OutOfMemory;
  return ReadImageBytes(file.get(), bytes, opened.size);
}

LoadedImage LoadImageFile(const char* path, ImageAccess access) {
  ImageBuffer bytes;
  std::int32_t size = 0;
  const std::optional<MessageId> failure = ReadImageFile(path, access, [&](std::int32_t n) {
    bytes.reset(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(n), 1)));
    if (bytes) PreferLargePages(bytes.get(), static_cast<std::size_t>(n));
    size = n;
    return bytes.get();
  });
  if (failure) return {failure, nullptr, 0};
  return {std::nullopt, std::move(bytes), size};
}

}  // namespace zelquist
