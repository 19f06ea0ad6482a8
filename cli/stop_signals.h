// SPDX-License-Identifier: MIT
// The signals that ask zelquist-cli to stop (SIGINT, SIGTERM, SIGHUP) are
// only noted by their handler, which writes the signal's number to a pipe;
// the main thread reads them where it waits anyway and decides what they
// mean for the upgrade at hand. SIGPIPE is ignored: a closed output never
// stops an upload.
#pragma once

#include <signal.h>

namespace zelquist::cli {

void InstallStopSignals();
// In a process forked from one that installed them: the same handlers,
// with a pipe of its own (the inherited one is the parent's).
void ReinstallStopSignals();
// Readable while a noted signal waits.
int StopSignalFd();
// The next noted signal, or 0 when none waits.
int TakeStopSignal();
// The exit status for a run stopped by signal: 128 + its number.
int ExitStatusForSignal(int signal);
// "SIGINT", "SIGTERM", "SIGHUP".
const char* SignalName(int signal);

// While the password prompt has the terminal's echo off, Ctrl+Z is ignored,
// so the shell never gets a terminal back without echo.
class TerminalStopIgnored {
 public:
  TerminalStopIgnored();
  ~TerminalStopIgnored();
  TerminalStopIgnored(const TerminalStopIgnored&) = delete;
  TerminalStopIgnored& operator=(const TerminalStopIgnored&) = delete;

 private:
  struct sigaction saved_ {};
};

}  // namespace zelquist::cli
