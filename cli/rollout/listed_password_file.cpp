// SPDX-License-Identifier: MIT
#include "cli/rollout/listed_password_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "cli/input_file.h"
#include "journal/display_text.h"

namespace zelquist::cli {

namespace {

using journal::EscapeForTerminal;

bool HasParentPart(std::string_view name) {
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    if (name.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

std::optional<std::string> RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Opens relative (a path inside the folder, free of links, as resolved
// just before) so that the kernel itself keeps it beneath the folder and
// refuses any link: a part swapped for a link after the check leads
// nowhere else. Kernels without openat2 (before 5.6) still refuse a link
// as the last part.
int OpenBeneath(const PasswordFolder& folder, const std::string& relative) {
  const int dir = ::open(folder.real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = ::openat(dir, relative.c_str(), kFlags | O_NOFOLLOW);
  const int error = errno;
  ::close(dir);
  errno = error;
  return fd;
}

}  // namespace

std::optional<PasswordFolder> ResolvePasswordFolder(const std::string& folder, std::string& why) {
  std::optional<std::string> real = RealPath(folder);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = std::strerror(ENOTDIR);
    return std::nullopt;
  }
  return PasswordFolder{folder, std::move(*real)};
}

int OpenListedPasswordFile(const ListedPasswordFile& file, std::string& why) {
  const PasswordFolder& folder = file.folder;
  const std::string inside = "password files are named inside " + EscapeForTerminal(folder.shown);
  if (file.name.empty()) return why = "no file name", -1;
  if (file.name.front() == '/') return why = "an absolute path is refused: " + inside, -1;
  if (HasParentPart(file.name)) return why = "a \"..\" part is refused: " + inside, -1;
  const std::optional<std::string> real = RealPath(folder.real + "/" + file.name);
  if (!real) return why = std::strerror(errno), -1;
  // The folder "/" holds every path; any other holds what starts with it and a slash.
  const std::string prefix = folder.real == "/" ? "/" : folder.real + "/";
  if (!real->starts_with(prefix) || real->size() == prefix.size())
    return why = "it leads out of " + EscapeForTerminal(folder.shown) + " (to " + EscapeForTerminal(*real) + ")", -1;
  const int fd = OpenBeneath(folder, real->substr(prefix.size()));
  if (fd < 0) return why = std::strerror(errno), -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_uid != ::geteuid())
    why = "owned by another user (uid " + std::to_string(st.st_uid) + "), not by the one running this (uid " +
          std::to_string(::geteuid()) + ")";
  else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    // A password its group may read is no secret of its owner any more.
    why = "its group or other users can use it (mode " + ModeText(st.st_mode) + "); chmod go-rwx it";
  else
    return fd;
  ::close(fd);
  return -1;
}

}  // namespace zelquist::cli
