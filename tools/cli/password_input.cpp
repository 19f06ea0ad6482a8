// SPDX-License-Identifier: MIT
#include "tools/cli/password_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/cli/output.h"
#include "tools/cli/stop_signals.h"

namespace zelquist::cli {

namespace {

// Far beyond any password a device takes; the record refuses long ones with
// its own message, this only bounds what is read.
constexpr std::size_t kLineLimit = 4096;

// Reads one line byte by byte (nothing after it is consumed) while watching
// for stop signals.
PasswordInput ReadFirstLine(int fd, const std::string& source) {
  PasswordInput result;
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {StopSignalFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result.error = source + ": " + std::strerror(errno);
      break;
    }
    if (fds[1].revents && (result.signal = TakeStopSignal()) != 0) break;
    if (!fds[0].revents) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      result.error = source + ": " + std::strerror(errno);
      break;
    }
    if (n == 0 && line.empty()) {
      result.error = source + ": no password (the input ended)";
      break;
    }
    if (n == 0 || c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      result.password = std::move(line);
      break;
    }
    if (line.size() >= kLineLimit) {
      result.error = source + ": the first line is too long";
      break;
    }
    line.push_back(c);
  }
  std::fill(line.begin(), line.end(), '\0');
  return result;
}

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

PasswordInput ReadPassword(const std::optional<std::string>& file) {
  if (file) {
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {std::nullopt, *file + ": " + std::strerror(errno), 0};
    // A password others may read is no secret any more: refused, as the
    // user must learn of it (and chmod), not have it used silently.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IRWXO) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      ::close(fd);
      return {std::nullopt, *file + ": other users can use this file (mode " + mode + "); chmod o-rwx it", 0};
    }
    PasswordInput result = ReadFirstLine(fd, *file);
    ::close(fd);
    return result;
  }
  if (!::isatty(STDIN_FILENO)) return ReadFirstLine(STDIN_FILENO, "standard input");

  PasswordInput result;
  {
    TerminalStopIgnored no_suspend;
    EchoOff echo_off(STDIN_FILENO);
    // The prompt only once echo is off: whoever answers it (a person or a
    // program watching the terminal) must not see the first keys echoed.
    WriteAll(STDERR_FILENO, "Device password: ");
    result = ReadFirstLine(STDIN_FILENO, "the terminal");
  }
  WriteAll(STDERR_FILENO, "\n");
  return result;
}

}  // namespace zelquist::cli
