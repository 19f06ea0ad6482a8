// SPDX-License-Identifier: MIT
#include "cli/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/stop_signals.h"

namespace zelquist::cli {

int OpenInputFile(const std::string& path, std::string& error) {
  // Non-blocking: opening a FIFO that has no writer yet returns at once,
  // and the reads below wait for the writer where signals are heard.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // st starts zeroed, so when fstat fails the mode is 0, which is not a directory: the message is
  // the generic one, not EISDIR.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file or a pipe";
    ::close(fd);
    return -1;
  }
  return fd;
}

LineRead ReadInputLine(int fd, std::size_t limit, std::string& line, int& signal, int& error) {
  line.clear();
  for (;;) {
    // Polled without a timeout on each pass, so a stop signal can end a read that is waiting for a
    // FIFO writer.
    pollfd fds[2] = {{fd, POLLIN, 0}, {StopSignalFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return LineRead::Failed;
    }
    if (fds[1].revents && (signal = TakeStopSignal()) != 0) return LineRead::Stopped;
    if (!fds[0].revents) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // poll can report the descriptor ready while a read on the non-blocking descriptor still finds
    // no byte (EAGAIN); the loop then waits again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = errno;
      return LineRead::Failed;
    }
    if (n == 0 && line.empty()) return LineRead::End;
    // End of input after some bytes still gives a line: "abc" with no newline returns Line with
    // "abc".
    if (n == 0 || c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return LineRead::Line;
    }
    // Checked before the byte is added: with limit 4, "abcde" returns TooLong at 'e'.
    if (line.size() >= limit) return LineRead::TooLong;
    line.push_back(c);
  }
}

std::string ModeText(unsigned mode) {
  char text[8];
  // Keeps the permission, setuid, setgid and sticky bits, four octal digits: a mode of 0100640
  // gives "0640".
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace zelquist::cli
