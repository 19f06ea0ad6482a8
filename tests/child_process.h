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

// Waits for the program to end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "");

// A program left running in the background until Stop() or destruction.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, const std::string& input = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  void Signal(int signal);
  // Waits until the program has written text to standard output (a ready
  // line, say); false when it did not within timeout or ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the end and returns what the program wrote.
  ProcessResult Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_so_far_;  // read by WaitForOutput, handed on by Wait
  bool waited_ = false;
};

}  // namespace zelquist::testing
