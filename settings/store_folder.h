// SPDX-License-Identifier: MIT
// The folder that holds the key files, and the only ways the store touches
// files in it. The folder may sit below folders other users can write, so
// every file is reached through the one open folder that was checked, new
// files are made under fresh names (never through a planted link), and a
// folder someone else could change is not used at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zelquist::settings {

// $XDG_CONFIG_HOME/zelquist, or <home>/.config/zelquist, where home is $HOME
// or, without one, the home of this user's password entry. Empty when no
// home is known: the store is then unusable, never "/.config".
std::string StoreFolder();

// An open store folder that nobody but this user can change: owned by the
// user and not writable by group or others.
class StoreDir {
 public:
  // Nothing when the folder is missing, no folder, or not safe. With
  // create, missing folders are made first (0700, so they pass the check).
  static std::optional<StoreDir> Open(const std::string& folder, bool create);

  StoreDir(StoreDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreDir& operator=(StoreDir&&) = delete;
  StoreDir(const StoreDir&) = delete;
  ~StoreDir();

  bool Exists(const std::string& name) const;
  // A regular file that this user may read and write.
  bool IsReadWrite(const std::string& name) const;
  // The whole content of a regular file; nothing when it cannot be read.
  std::optional<std::string> Read(const std::string& name) const;
  // Replaces the file whole: written to a new file of a fresh name (created
  // exclusively), flushed, renamed over the old one. Readers see the old
  // file or the new one, never a part. Temporary files that killed saves of
  // name left behind (this user's, unchanged for a minute) are removed.
  bool Replace(const std::string& name, const std::string& text) const;

 private:
  friend class FileLock;
  explicit StoreDir(int fd) : fd_(fd) {}
  int fd_;
};

// An exclusive lock on "<name>.lock" in the folder, held until destroyed.
// It is waited for at most `wait`: a saver that holds it longer makes this
// one give up instead of hanging. A link at the lock's name is never
// followed.
class FileLock {
 public:
  FileLock(const StoreDir& dir, const std::string& name, std::chrono::milliseconds wait);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace zelquist::settings
