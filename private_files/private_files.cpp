// SPDX-License-Identifier: MIT
#include "private_files/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zelquist::files {

// Only a descriptor of 0 or more is closed; after release it is -1 and nothing is closed.
Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// The prefix ends at each '/' and at the end, from position 1 so a leading "/" is never made as an
// empty name: "/a/b" makes "/a" then "/a/b". Folders that exist already are left with the mode
// they have.
bool MakeFolders(const std::string& folder) {
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Checks the effective group first, then the supplementary list, whose size getgroups(0, nullptr)
// gives before it is filled.
bool InGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  return false;
}

namespace {

bool IsPrivate(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Owned by this user or root, never writable by others, setgid set and of a group this user is in.
bool IsTeamFolder(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0 && (st.st_mode & S_ISGID) != 0 &&
         InGroup(st.st_gid);
}

// The checks run on the opened descriptor through fstat, so the folder checked is the one handed
// back; a folder that passes neither check is closed and reported as EPERM.
int OpenFolder(const std::string& folder, bool create, std::optional<gid_t>* team_group) {
  if (folder.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (create && !MakeFolders(folder)) return -1;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0;
  if (read && IsPrivate(st)) return fd;
  if (read && team_group && IsTeamFolder(st)) {
    *team_group = st.st_gid;
    return fd;
  }
  ::close(fd);
  errno = EPERM;
  return -1;
}

}  // namespace

int OpenPrivateFolder(const std::string& folder, bool create) { return OpenFolder(folder, create, nullptr); }

int OpenPrivateOrTeamFolder(const std::string& folder, bool create, std::optional<gid_t>& team_group) {
  team_group.reset();
  return OpenFolder(folder, create, &team_group);
}

int OpenRegularFileAt(int dir, const std::string& name, int flags, mode_t mode) {
  // O_NONBLOCK keeps opening a FIFO with no peer from hanging; ENXIO, and anything that is no
  // regular file, reach the caller as EINVAL, shown as "not a regular file".
  const int fd = ::openat(dir, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0 && errno == ENXIO) errno = EINVAL;  // a FIFO without a reader, a device without its hardware
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::string OpenErrorText(int error) {
  switch (error) {
    case EPERM:
      return "the folder is not this user's own (for the journal: nor a setgid folder of one of the user's groups), "
             "or others may write to it";
    case EINVAL: return "not a regular file";
    case ELOOP: return "a symbolic link (not followed)";
    default: return std::strerror(error);
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so a stuck descriptor cannot make this loop
    // forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zelquist::files
