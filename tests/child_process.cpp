// SPDX-License-Identifier: MIT
#include "tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace zelquist::testing {

// Writes the whole input and closes the pipe before returning, so the program reads its input
// followed by end of file; the output pipes stay open for the Wait methods to read.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& input,
                                     const ProcessSetup& setup) {
  // A program that ends without reading its input closes the pipe: the
  // write below then fails instead of killing the test with SIGPIPE.
  static const bool pipes_quiet = (::signal(SIGPIPE, SIG_IGN), true);
  (void)pipes_quiet;
  int in[2], out[2], err[2];
  // Each pipe end closes on exec, but the dup2 copies on 0, 1 and 2 do not, so the program keeps
  // only its three standard descriptors. Any failure here aborts the whole test binary.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // the program starts as from a shell
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // 127 is the exit status when the working folder or execv fails, so Wait reports exit code 127
    // for either.
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  [[maybe_unused]] ssize_t n = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  out_ = out[0];
  err_ = err[0];
  // The read ends are closed here, so the program writes into pipes with no reader. Wait then
  // finds no open pipe and goes straight to waitpid.
  if (setup.close_output) {
    ::close(out_);
    ::close(err_);
    out_ = err_ = -1;
  }
}

// SigCgt is a hex mask of caught signals, with bit signal-1 set for each one. For SIGTERM (15)
// that is bit 14, 0x4000. The do-while checks at least once, even with a zero timeout.
bool BackgroundProcess::WaitForHandler(int signal, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

BackgroundProcess::~BackgroundProcess() {
  if (!waited_) {
    Signal(SIGKILL);
    Wait();
  }
}

void BackgroundProcess::Signal(int signal) { ::kill(pid_, signal); }

bool BackgroundProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(out_, out_so_far_, text, timeout);
}

bool BackgroundProcess::WaitForOutput(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  return WaitFor(out_, out_so_far_, text, timeout, count);
}

bool BackgroundProcess::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(err_, err_so_far_, text, timeout);
}

// Counts non-overlapping matches in everything read so far, not just since the last call, so
// waiting twice for the same text succeeds at once. With a zero timeout, only text that is already
// buffered counts.
bool BackgroundProcess::WaitFor(int fd_to_read, std::string& so_far, const std::string& text,
                                std::chrono::milliseconds timeout, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  auto seen = [&] {
    std::size_t found = 0;
    for (std::size_t at = so_far.find(text); at != std::string::npos; at = so_far.find(text, at + text.size())) ++found;
    return found;
  };
  while (seen() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{fd_to_read, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd_to_read, buffer, sizeof buffer);
    if (n <= 0) return false;  // ended
    so_far.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

ProcessResult BackgroundProcess::Wait() {
  // Output already read by WaitFor goes first; the loop below appends the rest.
  ProcessResult result{-1, std::move(out_so_far_), std::move(err_so_far_)};
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = (out_ >= 0) + (err_ >= 0);
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || !fd.revents) continue;
      const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      // End of file or a read error closes that pipe and sets its fd to -1, which poll then
      // ignores. The loop ends when both pipes are done.
      if (n <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
      } else {
        (&fd == &fds[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  // A signal is reported as a shell would report it. For example, SIGKILL (9) gives 137 and SIGINT
  // (2) gives 130.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input, const ProcessSetup& setup) {
  // Wait sets waited_, so the temporary's destructor neither kills the program nor reaps it again.
  return BackgroundProcess(argv, input, setup).Wait();
}

}  // namespace zelquist::testing
