// SPDX-License-Identifier: MIT
#include "cli/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zelquist::cli {

namespace {

// Read end and write end of the notification pipe, -1 until InstallStopSignals creates it.
int noted[2] = {-1, -1};

void NoteSignal(int signal) {
  // The handler only writes one byte. It restores errno so that the code it interrupted sees its
  // own error.
  const int saved_errno = errno;
  const char number = static_cast<char>(signal);
  // The pipe is non-blocking, so a full pipe makes this write fail instead of blocking inside the
  // handler.
  [[maybe_unused]] ssize_t n = ::write(noted[1], &number, 1);  // full pipe: enough are waiting
  errno = saved_errno;
}

struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

}  // namespace

void InstallStopSignals() {
  // The pipe is created once. If pipe2 fails, no handler is installed at all.
  if (noted[0] < 0 && ::pipe2(noted, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction note {};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  // SA_RESTART resumes interrupted system calls instead of failing them with EINTR.
  note.sa_flags = SA_RESTART;
  for (const StopSignal& s : kStopSignals) ::sigaction(s.number, &note, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void ReinstallStopSignals() {
  // Forgotten, not closed, before a new pipe is made.
  noted[0] = noted[1] = -1;  // the parent's, closed or not ours to use
  InstallStopSignals();
}

int StopSignalFd() { return noted[0]; }

int TakeStopSignal() {
  char number = 0;
  // An empty non-blocking pipe, or no pipe at all, makes read fail, which returns 0.
  return ::read(noted[0], &number, 1) == 1 ? number : 0;
}

// For example, SIGINT (2) gives 130.
int ExitStatusForSignal(int signal) { return 128 + signal; }

const char* SignalName(int signal) {
  for (const StopSignal& s : kStopSignals)
    if (s.number == signal) return s.name;
  return "a signal";
}

TerminalStopIgnored::TerminalStopIgnored() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTSTP, &ignore, &saved_);
}

TerminalStopIgnored::~TerminalStopIgnored() { ::sigaction(SIGTSTP, &saved_, nullptr); }

}  // namespace zelquist::cli
