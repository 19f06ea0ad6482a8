// SPDX-License-Identifier: MIT
// The few ways this system touches its own files: folders private to the
// user, files reached without following links or blocking on a FIFO, and
// whole writes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelquist::files {

// An open descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor on: it is no longer closed here.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// mkdir -p; the folders it makes are private to the user (0700).
bool MakeFolders(const std::string& folder);

// The folder opened as a directory, or -1, when it is missing, no folder,
// or not safe: owned by someone else or writable by group or others (errno
// is then EPERM). With create, missing folders are made first.
int OpenPrivateFolder(const std::string& folder, bool create);

// The same, but a folder that a team shares is accepted too: owned by root
// or the user, writable by its group only with the setgid bit (so that
// every file made in it gets that group) and the user a member of that
// group, never writable by others (`install -d -m 2770 -g GROUP DIR`).
// team_group is then set to the folder's group.
int OpenPrivateOrTeamFolder(const std::string& folder, bool create, std::optional<gid_t>& team_group);

// Whether this process's user is a member of the group.
bool InGroup(gid_t group);

// openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode), kept
// only when it is a regular file: a FIFO without a writer, a device or a
// folder never blocks or feeds the caller (errno is then EINVAL). Add
// O_NOFOLLOW to refuse a link (ELOOP).
int OpenRegularFileAt(int dir, const std::string& name, int flags, mode_t mode = 0600);

// Why an open above failed, for a message.
std::string OpenErrorText(int error);

// The whole text, retried after interrupted and partial writes; false when
// a write failed or wrote nothing.
bool WriteAll(int fd, std::string_view text);

}  // namespace zelquist::files
