// SPDX-License-Identifier: MIT
#include "cli/password_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/input_file.h"
#include "cli/output.h"
#include "cli/stop_signals.h"

namespace zelquist::cli {

namespace {

// Far beyond any password a device takes; the record refuses long ones with
// its own message, this only bounds what is read.
constexpr std::size_t kLineLimit = 4096;

}  // namespace

PasswordInput ReadPasswordLine(int fd, const std::string& source) {
  PasswordInput result;
  std::string line;
  int error = 0;
  switch (ReadInputLine(fd, kLineLimit, line, result.signal, error)) {
    case LineRead::Line:
      // The request carries the password as a NUL-terminated field: a NUL
      // inside would send only the part before it.
      if (line.find('\0') != std::string::npos)
        result.error = source + ": the password contains a NUL byte";
      else
        result.password = line;
      break;
    case LineRead::End: result.error = source + ": no password (the input ended)"; break;
    case LineRead::TooLong: result.error = source + ": the first line is too long"; break;
    case LineRead::Stopped: break;
    case LineRead::Failed: result.error = source + ": " + std::strerror(error); break;
  }
  std::fill(line.begin(), line.end(), '\0');
  return result;
}

namespace {

// The terminal's settings as found, put back on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd), saved_ok_(::tcgetattr(fd, &saved_) == 0) {
    if (!saved_ok_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (saved_ok_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool saved_ok_;
};

}  // namespace

std::optional<PasswordFile> PasswordFile::Open(const std::string& path, std::string& error) {
  const int fd = OpenInputFile(path, error);
  if (fd < 0) {
    error = path + ": " + error;
    return std::nullopt;
  }
  // A password others may read is no secret any more: refused, as the
  // user must learn of it (and chmod), not have it used silently.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IRWXO) != 0) {
    ::close(fd);
    error = path + ": other users can use this file (mode " + ModeText(st.st_mode) + "); chmod o-rwx it";
    return std::nullopt;
  }
  return PasswordFile(path, fd);
}

PasswordFile::~PasswordFile() {
  if (fd_ >= 0) ::close(fd_);
}

PasswordInput ReadPassword(const PasswordFile* file) {
  if (file) return ReadPasswordLine(file->fd(), file->path());
  if (!::isatty(STDIN_FILENO)) return ReadPasswordLine(STDIN_FILENO, "standard input");

  PasswordInput result;
  {
    TerminalStopIgnored no_suspend;
    EchoOff echo_off(STDIN_FILENO);
    // The prompt only once echo is off: whoever answers it (a person or a
    // program watching the terminal) must not see the first keys echoed.
    WriteAll(STDERR_FILENO, "Device password: ");
    result = ReadPasswordLine(STDIN_FILENO, "the terminal");
  }
  WriteAll(STDERR_FILENO, "\n");
  return result;
}

}  // namespace zelquist::cli
