// SPDX-License-Identifier: MIT
// Reads the device password without letting it reach the command line.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace zelquist::cli {

struct PasswordInput {
  std::optional<std::string> password;  // set when read
  std::string error;                    // why not, for the user
  int signal = 0;                       // a stop signal came first
  // Wiped on every way out, also where a copy was moved out of it (a
  // short string's bytes stay behind in its own buffer).
  ~PasswordInput() {
    if (!password) return;
    password->resize(password->capacity());  // zeroes what lies past the size
    std::fill(password->begin(), password->end(), '\0');
  }
};

// The file --password-file names, opened and checked as the run starts,
// before the image is read: a file others may use is refused before any
// work is done. Read when the password is needed (a FIFO's writer is not
// let go before).
class PasswordFile {
 public:
  // The file, or nothing with why (naming the file) in error: it cannot be
  // opened, it is no regular file, pipe or FIFO, or other users may use it.
  static std::optional<PasswordFile> Open(const std::string& path, std::string& error);
  PasswordFile(PasswordFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  PasswordFile& operator=(PasswordFile&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~PasswordFile();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  PasswordFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// From the first line of file, or else from the terminal without echo, or
// from standard input when that is no terminal. An input that cannot be
// read, or ends before any character or newline, is an error, never an
// empty password; an empty line is the empty password. A stop signal ends
// the prompt at once, and the terminal gets its echo back on every way out.
PasswordInput ReadPassword(const PasswordFile* file);

// The first line of fd as the password, with the rules above; source names
// it in errors.
PasswordInput ReadPasswordLine(int fd, const std::string& source);

}  // namespace zelquist::cli
