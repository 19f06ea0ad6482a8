// SPDX-License-Identifier: MIT
// Runs a program of ours as a child process, feeding its standard input and
// collecting its output and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelquist::testing {

struct ProcessResult {
  int exit_code;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// How a program is started beyond its argv and input.
struct ProcessSetup {
  std::string cwd;            // its working folder; empty: ours
  bool close_output = false;  // its standard output and error lead to pipes nobody reads (`| head -1`)
};

// Waits for the program to end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const ProcessSetup& setup = {});

// A program left running in the background until Stop() or destruction.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, const std::string& input = "",
                             const ProcessSetup& setup = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  void Signal(int signal);
  // Waits until the program catches the signal (it has installed its
  // handler); false when it did not within timeout.
  bool WaitForHandler(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the program has written text to standard output (a ready
  // line, say); false when it did not within timeout or ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Until the program has written text `count` times in all.
  bool WaitForOutput(const std::string& text, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same on standard error.
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the end and returns what the program wrote.
  ProcessResult Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool WaitFor(int fd, std::string& so_far, const std::string& text, std::chrono::milliseconds timeout,
               std::size_t count = 1);

  std::string out_so_far_;  // read by WaitForOutput, handed on by Wait
  std::string err_so_far_;  // read by WaitForError, handed on by Wait
  bool waited_ = false;
};

}  // namespace zelquist::testing
