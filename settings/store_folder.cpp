// SPDX-License-Identifier: MIT
#include "settings/store_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "private_files/private_files.h"

namespace zelquist::settings {

namespace {

// The home of this user's password entry; empty when there is none.
std::string PasswordEntryHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return {};
  return found->pw_dir;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  std::string entry = PasswordEntryHome();
  return !entry.empty() && entry[0] == '/' ? entry : std::string();
}

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempLetters = 6;
// Temporary files are "<name>.saving-XXXXXX": a name no user file has, so
// that only they are ever removed.
constexpr char kTempInfix[] = ".saving-";
// A save killed between creating its temporary file and renaming it leaves
// the file behind; one this old belongs to no save still running.
constexpr auto kStaleTemp = std::chrono::minutes(1);

bool IsTempOf(const std::string& entry, const std::string& name) {
  const std::string prefix = name + kTempInfix;
  return entry.size() == prefix.size() + kTempLetters && entry.starts_with(prefix) &&
         entry.find_first_not_of(kLetters, prefix.size()) == std::string::npos;
}

// Removes the temporary files of earlier saves of name that were killed:
// only regular files of this user, under the temporary name pattern, not
// changed for a minute.
void RemoveStaleTemps(int dir, const std::string& name) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* folder = ::fdopendir(listing);
  if (!folder) {
    ::close(listing);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(folder)) {
    const std::string entry_name = entry->d_name;
    struct stat st {};
    if (!IsTempOf(entry_name, name) || ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && now - changed > kStaleTemp)
      ::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(folder);
}

// Creates "<name>.saving-XXXXXX" exclusively, as mkstemp does, but inside the open
// folder; the name is returned in temp.
int CreateTemp(int dir, const std::string& name, std::string& temp) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = name + kTempInfix;
    for (std::size_t i = 0; i < kTempLetters; ++i) temp += kLetters[random() % (sizeof kLetters - 1)];
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::string StoreFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zelquist";
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.config/zelquist";
}

std::optional<StoreDir> StoreDir::Open(const std::string& folder, bool create) {
  const int fd = files::OpenPrivateFolder(folder, create);
  if (fd < 0) return std::nullopt;
  return StoreDir(fd);
}

StoreDir::~StoreDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool StoreDir::Exists(const std::string& name) const {
  struct stat st {};
  return ::fstatat(fd_, name.c_str(), &st, 0) == 0;
}

bool StoreDir::IsReadWrite(const std::string& name) const {
  struct stat st {};
  return ::fstatat(fd_, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(fd_, name.c_str(), R_OK | W_OK, 0) == 0;
}

std::optional<std::string> StoreDir::Read(const std::string& name) const {
  const int fd = files::OpenRegularFileAt(fd_, name, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text(std::in_place);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.reset();
    if (n <= 0) break;
    text->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool StoreDir::Replace(const std::string& name, const std::string& text) const {
  RemoveStaleTemps(fd_, name);
  std::string temp;
  const int fd = CreateTemp(fd_, name, temp);
  if (fd < 0) return false;
  bool ok = files::WriteAll(fd, text);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::renameat(fd_, temp.c_str(), fd_, name.c_str()) == 0) {
    ::fsync(fd_);  // the rename itself survives a crash
    return true;
  }
  ::unlinkat(fd_, temp.c_str(), 0);
  return false;
}

FileLock::FileLock(const StoreDir& dir, const std::string& name, std::chrono::milliseconds wait)
    : fd_(::openat(dir.fd_, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (fd_ < 0) return;
  // flock has no timed wait: try, and retry briefly until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelquist::settings
