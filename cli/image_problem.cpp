// SPDX-License-Identifier: MIT
#include "cli/image_problem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/display_text.h"

namespace zelquist::cli {

std::string DescribeImageProblem(const std::string& path) {
  // The same open the upgrade makes: read and write, an existing file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const int stat_errno = errno;
  ::close(fd);
  if (!stat_ok) return std::strerror(stat_errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return "marked read-only";
  if (st.st_size == 0) return "0 bytes";
  return {};
}

std::string ImageProblemDetail(const std::string& path) {
  const std::string reason = DescribeImageProblem(path);
  return journal::EscapeForTerminal(path) + (reason.empty() ? "" : ": " + reason);
}

std::string FingerprintLine(const std::string& path, std::int64_t bytes, const std::string& digest) {
  return journal::EscapeForTerminal(path) + ": " + std::to_string(bytes) + " bytes, SHA-256 " + digest;
}

std::string DigestMismatchDetail(const std::string& path, const std::string& expected, const std::string& actual) {
  return journal::EscapeForTerminal(path) + ": expected " + expected + ", the image has " + actual;
}

}  // namespace zelquist::cli
